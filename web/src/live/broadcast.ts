// The broadcast this page saw running, kept in the tab's session storage: a server that dies
// mid-broadcast is started again by the desktop program with a new token, and the page reloads
// at once, so the new page learns only from this that a broadcast was running. Once the room's
// sessions tell how it ended, the memory is dropped (and a failed end announced).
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

// What the room's sessions, read to check the remembered broadcast, make of it: kept ("keep":
// still recorded live, to be asked again at the next snapshot; or no longer the one remembered,
// or no list), forgotten ("forget": ended by a stop, or not among them), or announced as an
// unexpected end ("announce": failed), worded by its cause as the record words it (a crash:
// "程序异常退出", as stored) or else by the last errors the page heard.
export type RememberedEnd = { do: 'keep' } | { do: 'forget' } | { do: 'announce'; errors: { message: string }[] };

export function endOfRemembered(
  remembered: Broadcast | null,
  check: Broadcast,
  sessions: unknown,
  errors: { message: string }[],
): RememberedEnd {
  if (remembered?.sessionId !== check.sessionId || !Array.isArray(sessions)) return { do: 'keep' };
  const end = outcomeOf(check, sessions as LiveSession[]);
  if (end.end === 'open') return { do: 'keep' };
  if (end.end !== 'failed') return { do: 'forget' };
  return { do: 'announce', errors: end.reason ? [{ message: end.reason }] : errors };
}
