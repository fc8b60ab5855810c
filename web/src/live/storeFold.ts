// The live store's own moments, folded as fold.ts folds its events and snapshots: the socket
// opening and closing, the answer to a read of the snapshot among the reads asked before it, the
// store's beat, the comment source's status with the comments answered from this page. Pure: the
// store applies the fields and carries out the follow-ups.
import type { AnchorStatus, LiveComment } from '../types';
import { isLiveState } from './fold';

export const anchorEveryMs = 10_000;

// The fields of the socket's status.
export interface LinkFields {
  connected: boolean;
  disconnectedSince: number;
  lastSpokenAt: number;
}

// The socket opened or closed. Opened: connected, the speech clock started again (the time
// without speech counts from here), and the snapshot read; a room that was running and is idle
// once that read is answered ended unexpectedly while the socket was away. Closed: the time of
// the loss, which a second loss keeps. The alerts are judged either way.
export function foldStatus(
  prev: { state: string; disconnectedSince: number },
  open: boolean,
  now: number,
): { fields: Partial<LinkFields>; follow: { refreshCurrent: boolean; wasRunning: boolean } } {
  if (open) {
    return {
      fields: { connected: true, disconnectedSince: 0, lastSpokenAt: now },
      follow: { refreshCurrent: true, wasRunning: prev.state === 'running' },
    };
  }
  return {
    fields: { connected: false, disconnectedSince: prev.disconnectedSince || now },
    follow: { refreshCurrent: false, wasRunning: false },
  };
}

// After the read that an opening brings: whether the room ended unexpectedly meanwhile (it was
// running, the socket is still open, and the loop is idle).
export function endedWhileAway(wasRunning: boolean, now: { connected: boolean; state: string }): boolean {
  return wasRunning && now.connected && now.state === 'idle';
}

// A read of the snapshot, answered. n: its number; requests: the reads asked so far; applied:
// the newest read applied; told: the "state" events told when it was asked, and now. A read asked
// before a change of state that the socket told is older than that state: while a later read is
// under way it ends with that one ("newest": whoever waits for it finds the state the change
// brought), and it is never applied; nor is a read older than the one applied, or an answer that
// is no snapshot.
export type ReadVerdict = 'apply' | 'drop' | 'newest';

export function readVerdict(r: {
  n: number;
  requests: number;
  applied: number;
  toldAsked: number;
  toldNow: number;
  answer: unknown;
}): ReadVerdict {
  const stale = r.toldAsked !== r.toldNow;
  if (stale && r.requests > r.n) return 'newest';
  if (r.n < r.applied || stale || !r.answer || typeof r.answer !== 'object') return 'drop';
  return 'apply';
}

// The store's beat (every tickMs): while a room is on air and the socket open, the features that
// follow a broadcast are told (the account reads its balance again when it is old), and the
// comment source's status is read every anchorEveryMs. The alerts are judged at every beat.
export function beatFollow(
  s: { state: string; connected: boolean },
  at: number,
  anchorReadAt: number,
): { onAir: boolean; refreshAnchor: boolean } {
  const onAir = isLiveState(s.state) && s.connected;
  return { onAir, refreshAnchor: onAir && Math.abs(at - anchorReadAt) >= anchorEveryMs };
}

// A comment's identity in the comment source's recent list.
export function commentKey(c: Pick<LiveComment, 'at' | 'kind' | 'user' | 'text'>): string {
  return [c.at, c.kind, c.user, c.text].join('\u0000');
}

// The comment source's status with the comments answered from this page marked as replied until
// the source says so itself; a comment that has left the recent list is forgotten (replied: the
// keys still remembered). The status stays the same object when nothing is marked.
export function markReplied(
  status: AnchorStatus,
  replied: ReadonlySet<string>,
): { status: AnchorStatus; replied: ReadonlySet<string> } {
  if (replied.size === 0 || !Array.isArray(status.recent)) return { status, replied };
  const present = new Set<string>();
  const recent = status.recent.map((c) => {
    const key = commentKey(c);
    present.add(key);
    return replied.has(key) && !c.replied ? { ...c, replied: true } : c;
  });
  return { status: { ...status, recent }, replied: new Set([...replied].filter((k) => present.has(k))) };
}

// Whether a read of the comment source's status brings what the store holds (kept then: it is
// read every few seconds, and a new object would redraw its readers each time).
export function sameAnchor(was: AnchorStatus | null, next: AnchorStatus): boolean {
  return was !== null && JSON.stringify(was) === JSON.stringify(next);
}

// Only the fields that really changed, so that readers of the others are not drawn again (null:
// nothing changed).
export function changedFields<T extends object>(state: T, next: Partial<T>): Partial<T> | null {
  const diff: Partial<T> = {};
  let any = false;
  for (const k of Object.keys(next) as (keyof T)[]) {
    if (state[k] !== next[k]) {
      diff[k] = next[k];
      any = true;
    }
  }
  return any ? diff : null;
}
