// Whether a restart of the program would end a live room, and which: an update's install and a
// sign-out both restart it, and both ask first by this one rule. The restart stops the local
// server, so the last known state counts as live also while the socket reconnects; before the
// live store has known any state, the server's current one decides.
import { RoomApi } from '../api';
import type { Current } from '../types';
import { isLiveState } from './fold';
import { liveStore } from './store';

export interface KnownLive {
  state: string;
  current: Current | null;
}

// The live room (its id, empty when not known), or null when none is live.
export async function liveRoomToEnd(
  fetchCurrent: () => Promise<Current> = RoomApi.current,
  known: KnownLive = liveStore.getState(),
): Promise<{ roomId: string } | null> {
  if (isLiveState(known.state) || (known.current && isLiveState(known.current.state))) {
    return { roomId: known.current?.roomId ?? '' };
  }
  if (known.current) return null;
  try {
    const c = await fetchCurrent();
    return isLiveState(c.state) ? { roomId: c.roomId } : null;
  } catch {
    return null;
  }
}
