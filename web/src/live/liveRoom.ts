// Whether a restart of the program would end a live room, and which: an update's install and a
// sign-out both restart it, and both ask first by this one rule. The restart stops the local
// server, so the last known state counts as live also while the socket reconnects; before the
// live store has known any state, the server's current one decides. Once the operator answered,
// both end the room by the one rule of endRoom, each with its own reason.
import { RoomApi } from '../api';
import type { Current, StopReason } from '../types';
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

export type Rooms = Pick<typeof RoomApi, 'current' | 'stop'>;

// The room the operator agreed to end is no longer on air, and another one is: the operator has
// not said that one may end, so the restart waits for the question about it.
export class OtherRoomLive extends Error {
  constructor(readonly roomId: string) {
    super('另一个直播间正在直播');
    this.name = 'OtherRoomLive';
  }
}

// Ends the live room through the server's API before the restart: the room the question was
// about, or, when its id was not known, the one on air now. The reason goes into the session's
// record (and a room stopped so is never resumed by itself). A stop that fails throws, so the
// restart does not happen: it stops the server, and would end the broadcast all the same. When the
// room asked about has ended meanwhile, nothing is left to stop, unless another room went live
// since: then OtherRoomLive (with that room) is thrown, and nothing is stopped.
export async function endRoom(roomId: string, reason: StopReason, rooms: Rooms = RoomApi): Promise<void> {
  if (!roomId) {
    const now = await rooms.current();
    if (isLiveState(now.state)) await rooms.stop(now.roomId, reason);
    return;
  }
  try {
    await rooms.stop(roomId, reason);
  } catch (err) {
    // Why it failed: the room may no longer be the one on air.
    let now: Current;
    try {
      now = await rooms.current();
    } catch {
      throw err;
    }
    if (isLiveState(now.state) && now.roomId === roomId) throw err;
    if (isLiveState(now.state)) throw new OtherRoomLive(now.roomId);
  }
}
