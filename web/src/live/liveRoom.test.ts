import { describe, expect, it } from 'vitest';
import { fakeRooms } from '../testing/rooms';
import { endRoom, liveRoomToEnd, OtherRoomLive } from './liveRoom';

describe('the live room a restart ends', () => {
  const current = (state: string, roomId = 'r1') => ({ state, roomId }) as never;
  it.each<[string, { state: string; current: unknown }, unknown, { roomId: string } | null]>([
    ['live and connected', { state: 'running', current: current('running') }, 'unused', { roomId: 'r1' }],
    ['live, the socket reconnecting (the last known state)', { state: 'preparing', current: current('preparing') }, 'unused', { roomId: 'r1' }],
    ['live, the room not known', { state: 'running', current: null }, 'unused', { roomId: '' }],
    ['stopping is no longer live', { state: 'stopping', current: current('stopping') }, 'unused', null],
    ['known not live', { state: 'idle', current: current('idle') }, current('running'), null],
    ['before the first snapshot: the server says live', { state: 'idle', current: null }, current('running', 'r2'), { roomId: 'r2' }],
    ['before the first snapshot: the server says idle', { state: 'idle', current: null }, current('idle'), null],
    ['before the first snapshot: the server cannot say', { state: 'idle', current: null }, 'fails', null],
  ])('%s', async (_, known, server, want) => {
    const fetchCurrent = async () => {
      if (server === 'fails') throw new Error('down');
      if (server === 'unused') throw new Error('not asked');
      return server as never;
    };
    expect(await liveRoomToEnd(fetchCurrent, known as never)).toEqual(want);
  });
});

describe('ending the live room before a restart', () => {
  it.each<[string, string, { state: string; roomId: string }, 'update' | 'signout', string[]]>([
    ['the room asked about, for an update', 'r1', { state: 'running', roomId: 'r1' }, 'update', ['r1 update']],
    ['the room asked about, for a sign-out', 'r1', { state: 'running', roomId: 'r1' }, 'signout', ['r1 signout']],
    ['its id not known: the one on air now', '', { state: 'preparing', roomId: 'r2' }, 'signout', ['r2 signout']],
    ['its id not known, for an update', '', { state: 'running', roomId: 'r3' }, 'update', ['r3 update']],
    ['its id not known and nothing on air any more', '', { state: 'idle', roomId: '' }, 'signout', []],
  ])('%s', async (_, asked, now, reason, stops) => {
    const rooms = fakeRooms(now.state, now.roomId);
    await endRoom(asked, reason, rooms);
    expect(rooms.stops).toEqual(stops);
  });

  it('a stop that fails throws', async () => {
    const rooms = { ...fakeRooms('running', 'r1'), stop: async () => Promise.reject(new Error('停止失败')) };
    await expect(endRoom('r1', 'signout', rooms)).rejects.toThrow('停止失败');
  });
});

// The server's rooms as its stop route answers: a room that is not the one on air is refused.
function serverRooms(state: string, roomId: string, fails = '') {
  const rooms = {
    stops: [] as string[],
    current: async () => ({ state, roomId }) as never,
    stop: async (id: string, reason?: string) => {
      if (fails) throw new Error(fails);
      if (!(state === 'running' || state === 'preparing') || id !== roomId) throw new Error('该直播间没有在直播');
      rooms.stops.push(`${id} ${reason}`);
      return { state: 'idle' as const };
    },
  };
  return rooms;
}

describe('ending the room asked about when the rooms changed since the question', () => {
  it.each<[string, { state: string; roomId: string }, string, string[], string]>([
    ['still on air: stopped', { state: 'running', roomId: 'r1' }, '', ['r1 update'], ''],
    ['ended meanwhile, nothing on air: nothing to stop', { state: 'idle', roomId: '' }, '', [], ''],
    ['ended meanwhile, another room on air: that one is asked about, nothing stopped', { state: 'running', roomId: 'r2' }, '', [], 'r2'],
    ['another room preparing: asked about too', { state: 'preparing', roomId: 'r2' }, '', [], 'r2'],
  ])('%s', async (_, now, fails, stops, other) => {
    const rooms = serverRooms(now.state, now.roomId, fails);
    const outcome = await endRoom('r1', 'update', rooms).then(
      () => '',
      (err: unknown) => (err instanceof OtherRoomLive ? err.roomId : `threw ${String(err)}`),
    );
    expect(outcome).toBe(other);
    expect(rooms.stops).toEqual(stops);
  });

  it("a stop of the room on air that fails throws the server's words", async () => {
    await expect(endRoom('r1', 'update', serverRooms('running', 'r1', '停止失败'))).rejects.toThrow('停止失败');
  });
});
