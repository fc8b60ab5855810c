// The server's rooms as a restart sees them: what it says is on air, and the stops asked for.
export function fakeRooms(state = 'idle', roomId = '') {
  const rooms = {
    stops: [] as string[],
    current: async () => ({ state, roomId }) as never,
    stop: async (id: string, reason?: string) => {
      rooms.stops.push(`${id} ${reason}`);
      return { state: 'idle' as const };
    },
  };
  return rooms;
}
