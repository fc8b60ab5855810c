// Whether an install would end a live room, and which: installing stops the local server, so the
// page asks first whenever the last known state is live, also while its socket reconnects; before
// the live store has known any state, the server's current one decides.
import type { Current } from '../types';
import { isLiveState } from '../shell/labels';

export interface KnownLive {
  state: string;
  current: Current | null;
}

// The live room (its id, empty when not known), or null when none is live.
export async function liveRoomToEnd(known: KnownLive, fetchCurrent: () => Promise<Current>): Promise<{ roomId: string } | null> {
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

// Ends the room through the server's API before the switch; a failure changes nothing, since
// the switch stops the server, and the broadcast with it, all the same.
export async function endRoom(roomId: string, stop: (id: string) => Promise<unknown>): Promise<void> {
  if (!roomId) return;
  try {
    await stop(roomId);
  } catch {
    // the switch ends the broadcast all the same
  }
}
