// The live store: one WebSocket to the local server while the page is open, the live events
// folded into a few fields (state, sentence, queue, health, errors, log), the last snapshot of
// the live loop and the comment source's status. It knows of no feature: what follows a
// broadcast (the alerts, the account's balance) listens to its tells, subscribed where the
// application is put together.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { RoomApi, ServerApi } from '../api';
import type { AnchorSettings, AnchorStatus, Current, LiveComment, LiveSession } from '../types';
import { afterSnapshot, endOfRemembered, sessionMemory, type BroadcastMemory } from './broadcast';
import { applyEvent, fieldsOf, foldCurrent, initialFields, type LiveFields } from './fold';
import { pacer } from './paced';
import { EventSocket } from './socket';
import { beatFollow, changedFields, commentKey, endedWhileAway, foldStatus, markReplied, readVerdict, sameAnchor } from './storeFold';
import { nextBeat } from '../kit/beat';

export { commentKey } from './storeFold';
export const tickMs = 5_000;

export interface LiveStoreFields extends LiveFields {
  connected: boolean;
  disconnectedSince: number;
  socket: EventSocket | null;
  anchor: AnchorStatus | null;
}

// What the store tells beside its fields, for the features that follow a broadcast:
//   judge      the fields are to be judged now (at: the time to judge them at): after an event
//              that asks for it, the socket opening or closing, a snapshot applied, every beat;
//   onAir      the store's beat while a room is on air and the socket open;
//   preparing  a room began preparing (the page asks for the notifications' permission);
//   ended      the broadcast ended unexpectedly (its errors, its session: "" when unknown);
//   stopped    the store was torn down.
export type LiveTell =
  | { kind: 'judge'; at: number }
  | { kind: 'onAir'; at: number }
  | { kind: 'preparing' }
  | { kind: 'ended'; at: number; errors: { message: string }[]; sessionId: string }
  | { kind: 'stopped' };

export interface LiveActions {
  init(): Promise<void>;
  teardown(): void;
  refreshCurrent(): Promise<void>;
  tick(now?: number): void;
  ackErrors(): void;
  refreshAnchor(): Promise<void>;
  updateAnchor(settings: AnchorSettings): Promise<void>;
  replyToComment(comment: LiveComment): Promise<void>;
  onScriptProgress(fn: (payload: unknown) => void): () => void;
  // Every live event as it arrives, after the store has folded it in.
  onLiveEvent(fn: (event: LiveEventLike) => void): () => void;
  // The store's tells, as they come (a listener's fault is the teller's: it stops what told).
  onTell(fn: (tell: LiveTell) => void): () => void;
}

export interface LiveEventLike {
  type?: unknown;
  payload?: unknown;
}

export type LiveState = LiveStoreFields & LiveActions;

export interface LiveDeps {
  socket?: () => EventSocket;
  api?: {
    current: () => Promise<Current>;
    anchorStatus: () => Promise<AnchorStatus>;
    anchorSettings: (s: AnchorSettings) => Promise<AnchorStatus>;
    anchorReply: (user: string, text: string) => Promise<void>;
    sessions: (roomId: string) => Promise<LiveSession[]>;
  };
  // The running broadcast, remembered across a reload of the page.
  memory?: BroadcastMemory;
  now?: () => number;
}

// Calls each listener of a set with v; a listener that throws is its own fault.
function tellEach<T>(listeners: Set<(v: T) => void>, v: T) {
  for (const fn of [...listeners]) {
    try {
      fn(v);
    } catch {
      // the listener's own fault
    }
  }
}

export function createLiveStore({
  socket: makeSocket = () => new EventSocket(),
  api = {
    current: RoomApi.current,
    anchorStatus: ServerApi.anchorStatus,
    anchorSettings: ServerApi.anchorSettings,
    anchorReply: ServerApi.anchorReply,
    sessions: RoomApi.sessions,
  },
  memory = sessionMemory(),
  now = Date.now,
}: LiveDeps = {}): StoreApi<LiveState> {
  // Page-wide values beside the store.
  let tickTimer: ReturnType<typeof setInterval> | null = null;
  let requests = 0;
  let applied = 0;
  let stateEvents = 0; // "state" events told so far
  let anchorReadAt = 0;
  let checking = ''; // the remembered session whose end is being read
  let repliedLocally: ReadonlySet<string> = new Set<string>();
  const progressListeners = new Set<(payload: unknown) => void>();
  const eventListeners = new Set<(event: LiveEventLike) => void>();
  const tellListeners = new Set<(tell: LiveTell) => void>();

  const tell = (t: LiveTell) => {
    for (const fn of [...tellListeners]) fn(t);
  };

  const stopTick = () => {
    if (tickTimer !== null) clearInterval(tickTimer);
    tickTimer = null;
  };

  return createStore<LiveState>()((set, get) => {
    const setChanged = (next: Partial<LiveStoreFields>) => {
      const diff = changedFields<LiveStoreFields>(get(), next);
      if (diff) set(diff);
    };

    const setAnchor = (next: AnchorStatus) => {
      if (!sameAnchor(get().anchor, next)) set({ anchor: next });
    };

    const mark = (status: AnchorStatus): AnchorStatus => {
      const marked = markReplied(status, repliedLocally);
      repliedLocally = marked.replied;
      return marked.status;
    };

    // The broadcast ended unexpectedly: told once, and no longer remembered.
    const endedUnexpectedly = (errors: { message: string }[]) => {
      const sessionId = memory.read()?.sessionId ?? get().current?.sessionId ?? '';
      memory.write(null);
      tell({ kind: 'ended', at: now(), errors, sessionId });
    };

    // A snapshot remembers the running broadcast; once the loop is idle, the remembered one's
    // session tells how it ended (a server that died with it leaves it "failed", and this page
    // may be a new one, loaded after the server came back).
    const followBroadcast = (answer: Current) => {
      const { remember, check } = afterSnapshot(memory.read(), answer);
      if (remember) memory.write(remember);
      if (!check || checking === check.sessionId) return;
      checking = check.sessionId;
      api.sessions(check.roomId).then(
        (list) => {
          checking = '';
          const end = endOfRemembered(memory.read(), check, list, get().errors);
          if (end.do === 'forget') memory.write(null);
          else if (end.do === 'announce') endedUnexpectedly(end.errors);
        },
        () => {
          checking = ''; // asked again at the next snapshot
        },
      );
    };

    const onEvent = (event: LiveEventLike) => {
      if (event.type === 'state') stateEvents++;
      const { fields, follow } = applyEvent(fieldsOf(get()), event, now());
      setChanged(fields);
      if (follow.scriptProgress) tellEach(progressListeners, follow.scriptProgress.payload);
      tellEach(eventListeners, event);
      if (follow.primeNotifications) tell({ kind: 'preparing' });
      if (follow.refreshCurrent) void get().refreshCurrent();
      if (follow.refreshAnchor) void get().refreshAnchor();
      if (follow.evaluateAlerts) tell({ kind: 'judge', at: now() });
      if (follow.endedUnexpectedly) endedUnexpectedly(get().errors);
    };

    const onStatus = (open: boolean) => {
      const { fields, follow } = foldStatus(get(), open, now());
      set(fields);
      if (follow.refreshCurrent) {
        void get()
          .refreshCurrent()
          .then(() => {
            const s = get();
            if (endedWhileAway(follow.wasRunning, s)) endedUnexpectedly(s.errors);
          });
      }
      tell({ kind: 'judge', at: now() });
    };

    // A read of the snapshot. One read before the socket told of a change of state may be answered
    // after it (another connection): it is older than that state, and the read the change brings
    // follows; the older one ends with it, so that whoever waits for a read (the console after its
    // own click) finds the state the change brought.
    let newestRead: Promise<void> = Promise.resolve();
    const readCurrent = async (n: number): Promise<void> => {
      const toldAsked = stateEvents;
      let answer: Current;
      try {
        answer = await api.current();
      } catch {
        return;
      }
      const verdict = readVerdict({ n, requests, applied, toldAsked, toldNow: stateEvents, answer });
      if (verdict === 'newest') return newestRead;
      if (verdict === 'drop') return;
      applied = n;
      setChanged(foldCurrent(fieldsOf(get()), answer, now()));
      tell({ kind: 'judge', at: now() });
      followBroadcast(answer);
    };

    return {
      ...initialFields,
      connected: false,
      disconnectedSince: 0,
      socket: null,
      anchor: null,

      async init() {
        if (get().socket) return;
        const sock = makeSocket();
        sock.onEvent(onEvent);
        sock.onStatus(onStatus);
        set({ socket: sock });
        stopTick();
        tickTimer = setInterval(() => get().tick(), tickMs);
        try {
          await sock.connect();
        } catch (err) {
          if (get().socket === sock) {
            stopTick();
            set({ socket: null, connected: false, disconnectedSince: now() });
          }
          throw err;
        }
      },

      teardown() {
        get().socket?.close();
        stopTick();
        anchorReadAt = 0;
        tell({ kind: 'stopped' });
        set({ socket: null, connected: false, disconnectedSince: 0 });
      },

      refreshCurrent() {
        const n = ++requests;
        const read = readCurrent(n);
        newestRead = read;
        return read;
      },

      tick(at = now()) {
        const s = get();
        const { onAir, refreshAnchor } = beatFollow(s, at, anchorReadAt);
        if (onAir) tell({ kind: 'onAir', at });
        if (refreshAnchor) void s.refreshAnchor();
        tell({ kind: 'judge', at });
      },

      ackErrors() {
        set({ errorsAckAt: now() });
      },

      async refreshAnchor() {
        anchorReadAt = now();
        try {
          const status = await api.anchorStatus();
          if (status && typeof status === 'object') setAnchor(mark(status));
        } catch {
          // the next tick tries again
        }
      },

      async updateAnchor(settings) {
        const status = await api.anchorSettings(settings);
        if (status && typeof status === 'object') setAnchor(mark(status));
      },

      async replyToComment(comment) {
        await api.anchorReply(comment.user, comment.text);
        repliedLocally = new Set([...repliedLocally, commentKey(comment)]);
        const anchor = get().anchor;
        if (anchor) setAnchor(mark(anchor));
      },

      onLiveEvent(fn) {
        eventListeners.add(fn);
        return () => {
          eventListeners.delete(fn);
        };
      },
      onScriptProgress(fn) {
        progressListeners.add(fn);
        return () => {
          progressListeners.delete(fn);
        };
      },
      onTell(fn) {
        tellListeners.add(fn);
        return () => {
          tellListeners.delete(fn);
        };
      },
    };
  });
}

// Starts the store, and starts it again on a "sidecar-ready" that finds it without a socket: its
// connection lookup gives up after some 20 s, and a server slower than that would otherwise leave
// the page without live events for its whole life. Returns the function that stops both.
export function runLiveStore(
  store: StoreApi<LiveState>,
  onReady: (fn: () => void) => () => void,
  report: (err: unknown) => void = (err) => console.error('连接 sidecar 失败:', err),
): () => void {
  const start = () => store.getState().init().catch(report);
  void start();
  const stopListening = onReady(() => {
    if (!store.getState().socket) void start();
  });
  return () => {
    stopListening();
    store.getState().teardown();
  };
}

// How long the page's readers hear of changes at once after a quiet spell (see paced.ts).
export const quietViewMs = 1000;

export const liveStore = createLiveStore();

// The one pace of the page's readers of the live store and of the stores that follow it (the
// alerts): they are told together, on the page's beat.
export const livePace = pacer({ quietMs: quietViewMs, later: nextBeat });
const liveView = livePace.view(liveStore);

// Draws what the live store and the stores on its pace hold now, without waiting for the next
// beat: after the answer to the operator's own control.
export const drawLiveNow = () => livePace.flush();

export function useLive<T>(select: (s: LiveState) => T): T {
  return useStore(liveView, select);
}

export const onScriptProgress = (fn: (payload: unknown) => void) => liveStore.getState().onScriptProgress(fn);
