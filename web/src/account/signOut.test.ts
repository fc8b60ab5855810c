import { describe, expect, it } from 'vitest';
import { fakeRooms } from '../testing/rooms';
import { signOutAsking } from './signOut';

describe('the sign-out while a room may be live', () => {
  const current = (state: string, roomId = 'r1') => ({ state, roomId }) as never;
  // known: the live store's state; now: what the server says is on air; asked: the answer given.
  it.each<[string, { state: string; current: unknown }, { state: string; roomId: string }, { roomId: string } | null, unknown, string[], number]>([
    ['nothing live: signed out at once', { state: 'idle', current: current('idle') }, { state: 'idle', roomId: '' }, null, { signedOut: true }, [], 1],
    ['live: asked first, nothing stopped', { state: 'running', current: current('running') }, { state: 'running', roomId: 'r1' }, null, { askLive: 'r1' }, [], 0],
    ['live, the room not known: asked about an unnamed room', { state: 'running', current: null }, { state: 'running', roomId: 'r1' }, null, { askLive: '' }, [], 0],
    ['answered: the room stopped for the sign-out, then signed out', { state: 'running', current: current('running') }, { state: 'running', roomId: 'r1' }, { roomId: 'r1' }, { signedOut: true }, ['r1 signout'], 1],
    // The store knew the state but not the room: the one on air is stopped all the same.
    ['answered without the id: the room on air stopped, then signed out', { state: 'running', current: null }, { state: 'running', roomId: 'r2' }, { roomId: '' }, { signedOut: true }, ['r2 signout'], 1],
  ])('%s', async (_, known, now, asked, want, stops, logouts) => {
    const rooms = fakeRooms(now.state, now.roomId);
    let signedOut = 0;
    const outcome = await signOutAsking(rooms, asked, async () => void signedOut++, known as never);
    expect(outcome).toEqual(want);
    expect(rooms.stops).toEqual(stops);
    expect(signedOut).toBe(logouts);
  });

  it('a room that went live after the question is asked about, and nobody is signed out', async () => {
    const rooms = {
      ...fakeRooms('running', 'r2'),
      stop: async (id: string) => Promise.reject(new Error(id === 'r2' ? '不该停' : '该直播间没有在直播')),
    };
    let signedOut = 0;
    expect(await signOutAsking(rooms, { roomId: 'r1' }, async () => void signedOut++)).toEqual({ askLive: 'r2' });
    expect(signedOut).toBe(0);
  });

  it('a stop that fails signs nobody out', async () => {
    const rooms = { ...fakeRooms('running', 'r1'), stop: async () => Promise.reject(new Error('该直播间没有在直播')) };
    let signedOut = 0;
    await expect(signOutAsking(rooms, { roomId: 'r1' }, async () => void signedOut++)).rejects.toThrow('该直播间没有在直播');
    expect(signedOut).toBe(0);
  });
});
