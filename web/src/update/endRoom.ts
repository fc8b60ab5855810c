// Ends the live room through the server's API before the switch: the room the question was
// about, or, when its id was not known, the one on air now. A stop that fails throws, so nothing
// is switched: the switch stops the server, and would end the broadcast all the same.
import type { RoomApi } from '../api';
import { isLiveState } from '../live/fold';

export type Rooms = Pick<typeof RoomApi, 'current' | 'stop'>;

export async function endRoom(roomId: string, rooms: Rooms): Promise<void> {
  let id = roomId;
  if (!id) {
    const now = await rooms.current();
    id = isLiveState(now.state) ? now.roomId : '';
  }
  // Stopped for the update: the record says so, and the broadcast is never resumed by itself.
  if (id) await rooms.stop(id, 'update');
}
