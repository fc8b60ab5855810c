import { describe, expect, it } from 'vitest';
import { liveRoomToEnd } from './liveRoom';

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
