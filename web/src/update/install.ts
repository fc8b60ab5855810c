// The install of the pending update, with the question before a live room is ended. The page
// asks when it knows a room is live; the desktop program decides again right before the switch
// (a room may have gone live during the download) and then switches nothing and answers
// ROOM_LIVE_REFUSAL, and the page asks again. Nobody answering leaves the question open and the
// broadcast on air. A room is ended only once the operator said so, through the server's API
// after the verified download, and only a stop that succeeded lets the switch go on.
import { errorText } from '../desktop/bridge';
import { endRoom, liveRoomToEnd, OtherRoomLive, type Rooms } from '../live/liveRoom';
import { ROOM_LIVE_REFUSAL, type UpdateService } from './service';

// The switch made (the desktop program relaunches by itself), or the question to ask: about the
// room to end, empty when its id is not known.
export type InstallOutcome = { installed: true } | { askLive: string };

// asked: the room the operator agreed to end (null before any question); started: the install
// begins (the progress shows from here).
export async function installAsking(
  service: Pick<UpdateService, 'installUpdate'>,
  rooms: Rooms,
  asked: { roomId: string } | null,
  started: () => void,
  onProgress: (percent: number) => void,
): Promise<InstallOutcome> {
  if (asked === null) {
    const live = await liveRoomToEnd(rooms.current);
    if (live) return { askLive: live.roomId };
  }
  started();
  try {
    await service.installUpdate(onProgress, asked === null ? undefined : () => endRoom(asked.roomId, 'update', rooms));
  } catch (err) {
    // The room agreed to has ended during the download, and another went live: ask about that one.
    if (err instanceof OtherRoomLive) return { askLive: err.roomId };
    if (errorText(err) !== ROOM_LIVE_REFUSAL) throw err;
    // The server has just said so: ask it which room.
    const live = await liveRoomToEnd(rooms.current, { state: '', current: null });
    return { askLive: live?.roomId ?? '' };
  }
  return { installed: true };
}
