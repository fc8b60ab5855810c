// What the live console shows for a room that is not live here.
import type { LiveSession } from '../types';

export type IdleView = 'stopping' | 'other' | 'reading' | 'failed' | 'ended';

export interface IdleInput {
  stoppingHere: boolean;
  otherLive: boolean;
  // The room's last session as known: from the room's record, then from its sessions once read.
  last: LiveSession | null;
  // The room's sessions have answered (or failed) since the state last changed.
  read: boolean;
  // The room's record was read before a broadcast this page saw live: its last session is older.
  stale: boolean;
}

// Until the sessions are read, a last session that is still open (or unknown, or older than the
// broadcast just seen) tells nothing of the outcome: "reading", never a guess of "ended" that
// turns into "failed" a moment later.
export function idleView({ stoppingHere, otherLive, last, read, stale }: IdleInput): IdleView {
  if (stoppingHere) return 'stopping';
  if (otherLive) return 'other';
  if (!read && (stale || !last || last.status === 'live')) return 'reading';
  return last?.status === 'failed' ? 'failed' : 'ended';
}
