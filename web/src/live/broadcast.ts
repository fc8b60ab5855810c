// The broadcast this page saw running, kept in the tab's session storage: a server that dies
// mid-broadcast is started again by the desktop program with a new token, and the page reloads
// at once, so the new page learns only from this that a broadcast was running. Once the room's
// sessions tell how it ended, the memory is dropped (and a failed end announced).
import { recentListLength } from '../alerts/derive';
import type { AlertEntry } from '../alerts/recent';
import type { Current, LiveSession } from '../types';

export interface Broadcast {
  roomId: string;
  sessionId: string;
}

export interface BroadcastMemory {
  read(): Broadcast | null;
  write(b: Broadcast | null): void;
}

export const broadcastKey = 'quillon.live.broadcast';

export function sessionMemory(storage: () => Storage | undefined = () => globalThis.sessionStorage): BroadcastMemory {
  return {
    read() {
      try {
        const v = JSON.parse(storage()?.getItem(broadcastKey) ?? 'null') as unknown;
        if (typeof v !== 'object' || v === null) return null;
        const { roomId, sessionId } = v as Record<string, unknown>;
        return typeof roomId === 'string' && typeof sessionId === 'string' && roomId !== '' && sessionId !== '' ? { roomId, sessionId } : null;
      } catch {
        return null;
      }
    },
    write(b) {
      try {
        if (b) storage()?.setItem(broadcastKey, JSON.stringify(b));
        else storage()?.removeItem(broadcastKey);
      } catch {
        // no storage: a reload forgets the broadcast
      }
    },
  };
}

// What a snapshot of the live loop means for the remembered broadcast: "remember" it while one
// runs (a start that fails while preparing is the go-live page's to tell), "check" how the
// remembered one ended once the loop is idle, or neither (preparing, stopping, nothing to do).
export function afterSnapshot(was: Broadcast | null, now: Current): { remember?: Broadcast; check?: Broadcast } {
  if (now.state === 'running' && now.roomId && now.sessionId) {
    return was && was.roomId === now.roomId && was.sessionId === now.sessionId ? {} : { remember: { roomId: now.roomId, sessionId: now.sessionId } };
  }
  return now.state === 'idle' && was ? { check: was } : {};
}

// How the remembered broadcast ended, from its room's sessions: "failed" with its reason, "ended",
// or "open" while its session is still recorded as live (asked again at the next snapshot).
export function outcomeOf(b: Broadcast, sessions: LiveSession[]): { end: 'failed'; reason: string } | { end: 'ended' | 'open' } {
  const s = sessions.find((x) => x.id === b.sessionId);
  if (!s) return { end: 'ended' };
  if (s.status === 'live') return { end: 'open' };
  return s.status === 'failed' ? { end: 'failed', reason: s.failReason } : { end: 'ended' };
}

// What the page saw: the bell's recent list and its unread count, kept in the web profile's local
// storage (so that a restart of the program, a new window with a tab of its own, lists what came
// before it, at most 30 entries), and the sessions this tab saw running, kept in the tab's session
// storage like the broadcast (a new window saw none of them run).
export interface TabSeen {
  alerts: AlertEntry[];
  unread: number;
  sessions: string[];
}

export interface SeenMemory {
  read(): TabSeen;
  write(seen: TabSeen): void;
}

export const seenKey = 'quillon.live.seen';
export const recentKey = 'quillon.alerts.recent';
export const seenSessionsKept = 20;

const entryOf = (v: unknown): AlertEntry | null => {
  if (typeof v !== 'object' || v === null) return null;
  const e = v as Record<string, unknown>;
  const { id, at, code, level, message, count, key } = e;
  if (typeof id !== 'number' || typeof at !== 'number' || typeof code !== 'string' || typeof message !== 'string' || typeof count !== 'number') return null;
  if (level !== 'warn' && level !== 'critical') return null;
  const entry: AlertEntry = { id, at, code, level, message, count };
  return typeof key === 'string' ? { ...entry, key } : entry;
};

// The object stored under a key, or an empty one for none or one that cannot be read.
function storedObject(storage: () => Storage | undefined, key: string): Record<string, unknown> {
  try {
    const v = JSON.parse(storage()?.getItem(key) ?? 'null') as unknown;
    return (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
  } catch {
    return {};
  }
}

function store(storage: () => Storage | undefined, key: string, value: unknown) {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // no storage: a reload forgets what was seen
  }
}

// tab: the tab's own storage (the sessions seen running); kept: the one that outlives the program
// (the bell's list).
export function sessionSeen(
  tab: () => Storage | undefined = () => globalThis.sessionStorage,
  kept: () => Storage | undefined = () => globalThis.localStorage,
): SeenMemory {
  return {
    read() {
      const bell = storedObject(kept, recentKey);
      const o = storedObject(tab, seenKey);
      const alerts = Array.isArray(bell.alerts) ? bell.alerts.map(entryOf).filter((e): e is AlertEntry => e !== null) : [];
      return {
        alerts: alerts.slice(0, recentListLength),
        unread: typeof bell.unread === 'number' && bell.unread >= 0 ? bell.unread : 0,
        sessions: Array.isArray(o.sessions) ? o.sessions.filter((x): x is string => typeof x === 'string') : [],
      };
    },
    write(seen) {
      store(kept, recentKey, { alerts: seen.alerts.slice(0, recentListLength), unread: seen.unread });
      store(tab, seenKey, { sessions: seen.sessions });
    },
  };
}

// The sessions seen running, the newest last, with one more.
export function withSession(sessions: string[], id: string): string[] {
  if (sessions.includes(id)) return sessions;
  return [...sessions, id].slice(-seenSessionsKept);
}

// The reason a failed session's outcome is told with: the server marks a session it finds still
// open at its start "程序异常退出"; when this tab saw that session running, it is the local server
// that went away while the window ran on.
export const crashReason = '程序异常退出';
export const serverDiedReason = '本地服务意外退出';

export function shownFailReason(session: { id: string; failReason: string }, seenRunning: readonly string[]): string {
  return session.failReason === crashReason && seenRunning.includes(session.id) ? serverDiedReason : session.failReason;
}
