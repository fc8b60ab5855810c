// A live store on fake sockets and a fake server, for the tests of the live store and of what
// follows it: each socket it opens (fire opens or closes it, send tells it an event), the
// server's answers, and the tab's memories as session and local storage keep them across a
// reload.
import { vi } from 'vitest';
import type { TabSeen, SeenMemory } from '../alerts/seen';
import type { Broadcast, BroadcastMemory } from '../live/broadcast';
import { EventSocket, type SocketLike } from '../live/socket';
import { createLiveStore, type LiveTell } from '../live/store';
import type { AnchorStatus, Current, LiveComment, LiveSession } from '../types';

export const idle = (over: Partial<Current> = {}): Current => ({
  state: 'idle',
  roomId: '',
  sessionId: '',
  productId: '',
  hostId: '',
  paused: false,
  startedAt: 0,
  sentences: 0,
  health: { level: 'ok', code: 'ok', message: '', since: 0 },
  broadcast: null,
  ...over,
});

export function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// The tab's memory of the running broadcast, as session storage keeps it across a reload.
export function tabMemory(start: Broadcast | null = null): BroadcastMemory & { value: Broadcast | null } {
  const m = {
    value: start,
    read: () => m.value,
    write: (b: Broadcast | null) => {
      m.value = b;
    },
  };
  return m;
}

// The tab's record of what it saw (the bell's list), as local storage keeps it across a reload.
export function tabSeen(): SeenMemory & { value: TabSeen } {
  const m = {
    value: { alerts: [], unread: 0 } as TabSeen,
    read: () => structuredClone(m.value),
    write: (v: TabSeen) => {
      m.value = structuredClone(v);
    },
  };
  return m;
}

export const session = (over: Partial<LiveSession> = {}): LiveSession => ({
  id: 's1',
  roomId: 'r1',
  hostId: 'h1',
  startedAt: 1,
  endedAt: 2,
  status: 'failed',
  failReason: '程序异常退出',
  output: 'pc',
  deviceId: '',
  sentences: 3,
  ...over,
});

export const comment: LiveComment = { kind: 'comment', user: '小王', text: '多少钱', at: '2026-12-15T10:00:00Z', replied: false };

export type FakeSocket = SocketLike & { fire(k: 'open' | 'close'): void; send(v: unknown): void };

export interface LiveRigOptions {
  current?: () => Promise<Current>;
  lookupFails?: boolean | (() => boolean);
  memory?: BroadcastMemory;
  sessions?: (roomId: string) => Promise<LiveSession[]>;
}

// A live store on fake sockets; told: every tell it made, in order.
export function liveRig(over: LiveRigOptions = {}) {
  const sockets: FakeSocket[] = [];
  const told: LiveTell[] = [];
  const api = {
    current: over.current ?? (async () => idle()),
    anchorStatus: vi.fn(async (): Promise<AnchorStatus> => ({
      panelFound: true,
      windowOpen: true,
      loggedIn: true,
      total: 1,
      autoReply: true,
      capture: true,
      replyEverySec: 30,
      recent: [comment],
    })),
    anchorSettings: vi.fn(),
    anchorReply: vi.fn(async () => {}),
    sessions: vi.fn(over.sessions ?? (async (): Promise<LiveSession[]> => [])),
  };
  const store = createLiveStore({
    socket: () =>
      new EventSocket({
        lookup: async () => {
          const fails = typeof over.lookupFails === 'function' ? over.lookupFails() : over.lookupFails;
          if (fails) throw new Error('sidecar 未就绪: no');
          return { port: 1, token: 't' };
        },
        open: () => {
          const s = {
            onopen: null,
            onmessage: null,
            onclose: null,
            onerror: null,
            close() {},
            fire(k: 'open' | 'close') {
              (k === 'open' ? s.onopen : s.onclose)?.({});
            },
            send(v: unknown) {
              s.onmessage?.({ data: JSON.stringify(v) });
            },
          } as FakeSocket;
          sockets.push(s);
          return s;
        },
      }),
    api: api as never,
    memory: over.memory ?? tabMemory(),
  });
  store.getState().onTell((t) => told.push(t));
  return { store, sockets, api, told };
}
