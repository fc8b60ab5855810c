import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../testing/fakeBridge';
import { isConnection, watchConnection, type ConnectionState } from './connection';

const instant = () => Promise.resolve();
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('isConnection', () => {
  it.each([
    [{ port: 4321, token: 'ab' }, true],
    [{ port: 0, token: '' }, true],
    [{ port: 65536, token: 'ab' }, false],
    [{ port: 1.5, token: 'ab' }, false],
    [{ port: '4321', token: 'ab' }, false],
    [{ port: 4321 }, false],
    [null, false],
    ['{"port":1,"token":"a"}', false],
  ])('%j → %s', (v, want) => {
    expect(isConnection(v)).toBe(want);
  });
});

describe('watchConnection', () => {
  it('asks until the desktop program answers', async () => {
    let n = 0;
    const bridge = fakeBridge({
      get_connection: () => {
        if (++n < 3) throw 'sidecar 尚未就绪';
        return { port: 4321, token: 't' };
      },
    });
    const states: ConnectionState[] = [];
    watchConnection(bridge, (s) => states.push(s), { sleep: instant });
    await settle();
    expect(n).toBe(3);
    expect(states).toEqual([{ kind: 'waiting' }, { kind: 'ready', connection: { port: 4321, token: 't' } }]);
  });

  it('gives up after its tries with the last error', async () => {
    const bridge = fakeBridge({
      get_connection: () => {
        throw 'sidecar 尚未就绪';
      },
    });
    const states: ConnectionState[] = [];
    watchConnection(bridge, (s) => states.push(s), { tries: 4, sleep: instant });
    await settle();
    expect(bridge.calls).toHaveLength(4);
    expect(states.at(-1)).toEqual({ kind: 'failed', message: 'sidecar 尚未就绪' });
  });

  it('takes every sidecar-ready, ignores payloads that are no connection, stops listening when stopped', async () => {
    let release: () => void = () => {};
    const bridge = fakeBridge({
      get_connection: () => {
        throw 'sidecar 尚未就绪';
      },
    });
    const states: ConnectionState[] = [];
    const stop = watchConnection(bridge, (s) => states.push(s), {
      sleep: () => new Promise<void>((r) => (release = r)),
    });
    await settle();
    bridge.emit('sidecar-ready', { port: 1111, token: 'a' });
    bridge.emit('sidecar-ready', { port: 'x' });
    bridge.emit('sidecar-ready', { port: 2222, token: 'b' });
    release();
    await settle();
    expect(bridge.calls).toHaveLength(1); // the event ended the asking
    expect(states.filter((s) => s.kind === 'ready').map((s) => s.kind === 'ready' && s.connection.port)).toEqual([
      1111, 2222,
    ]);
    stop();
    expect(bridge.listenerCount('sidecar-ready')).toBe(0);
    bridge.emit('sidecar-ready', { port: 3333, token: 'c' });
    expect(states.some((s) => s.kind === 'ready' && s.connection.port === 3333)).toBe(false);
  });
});
