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
// storage, so that a restart of the program (a new window with a tab of its own) lists what came
// before it, at most 30 entries.
export interface TabSeen {
  alerts: AlertEntry[];
  unread: number;
}

export interface SeenMemory {
  read(): TabSeen;
  write(seen: TabSeen): void;
}

export const recentKey = 'quillon.alerts.recent';

const entryOf = (v: unknown): AlertEntry | null => {
  if (typeof v !== 'object' || v === null) return null;
  const e = v as Record<string, unknown>;
  const { id, at, code, level, message, count, key } = e;
  if (typeof id !== 'number' || typeof at !== 'number' || typeof code !== 'string' || typeof message !== 'string' || typeof count !== 'number') return null;
  if (level !== 'warn' && level !== 'critical') return null;
  const entry: AlertEntry = { id, at, code, level, message, count };
  return typeof key === 'string' ? { ...entry, key } : entry;
};

export function sessionSeen(kept: () => Storage | undefined = () => globalThis.localStorage): SeenMemory {
  return {
    read() {
      try {
        const v = JSON.parse(kept()?.getItem(recentKey) ?? 'null') as unknown;
        const o = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
        const alerts = Array.isArray(o.alerts) ? o.alerts.map(entryOf).filter((e): e is AlertEntry => e !== null) : [];
        return {
          alerts: alerts.slice(0, recentListLength),
          unread: typeof o.unread === 'number' && o.unread >= 0 ? o.unread : 0,
        };
      } catch {
        return { alerts: [], unread: 0 };
      }
    },
    write(seen) {
      try {
        kept()?.setItem(recentKey, JSON.stringify({ alerts: seen.alerts.slice(0, recentListLength), unread: seen.unread }));
      } catch {
        // no storage: a restart forgets what was seen
      }
    },
  };
}
