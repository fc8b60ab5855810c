// The sign-out, with the question before a live room is ended. Signing out restarts the program,
// which ends the broadcast, so it asks first by the rule an update's install asks by; once the
// operator answered it ends the room through the server's API (the reason "signout": the record
// says so, and the broadcast is never resumed by itself), the one on air now when the question
// could not name it, and only then signs out. A stop that fails throws: nothing is signed out.
import { endRoom, liveRoomToEnd, OtherRoomLive, type KnownLive, type Rooms } from '../live/liveRoom';

// Signed out (the restart follows), or the question to ask: about the room to end, empty when its
// id is not known.
export type SignOutOutcome = { signedOut: true } | { askLive: string };

// asked: the room the operator agreed to end (null before any question).
export async function signOutAsking(
  rooms: Rooms,
  asked: { roomId: string } | null,
  logout: () => Promise<void>,
  known?: KnownLive,
): Promise<SignOutOutcome> {
  if (asked === null) {
    const live = await liveRoomToEnd(rooms.current, known);
    if (live) return { askLive: live.roomId };
  } else {
    try {
      await endRoom(asked.roomId, 'signout', rooms);
    } catch (err) {
      // Another room went live after the question: ask about that one.
      if (err instanceof OtherRoomLive) return { askLive: err.roomId };
      throw err;
    }
  }
  await logout();
  return { signedOut: true };
}
