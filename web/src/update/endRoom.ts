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
