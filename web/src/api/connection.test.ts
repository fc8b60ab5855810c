import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../testing/fakeBridge';
import { baseUrl, createSidecarConnection, lookupTries, socketUrl } from './connection';

function setup(handlers: Parameters<typeof fakeBridge>[0]) {
  const bridge = fakeBridge(handlers);
  const sleeps: number[] = [];
  const reload = vi.fn();
  const sidecar = createSidecarConnection({
    bridge: () => bridge,
    sleep: async (ms) => {
      sleeps.push(ms);
    },
    reload,
    log: () => {},
  });
  return { bridge, sleeps, reload, sidecar };
}

describe('connection', () => {
  it('builds the addresses', () => {
    const c = { port: 4100, token: 'a b/c' };
    expect(baseUrl(c)).toBe('http://127.0.0.1:4100');
    expect(socketUrl(c)).toBe('ws://127.0.0.1:4100/ws?token=a%20b%2Fc');
  });

  it('fails at once outside the desktop program', async () => {
    const sleep = vi.fn();
    const sidecar = createSidecarConnection({ bridge: () => undefined, sleep });
    expect(sidecar.inDesktop()).toBe(false);
    await expect(sidecar.lookupConnection()).rejects.toThrow(/本地服务/);
    expect(sleep).not.toHaveBeenCalled();
  });

  it('asks until the server is ready, then keeps the answer', async () => {
    let n = 0;
    const { bridge, sleeps, sidecar } = setup({
      get_connection: () => {
        if (++n < 3) throw 'sidecar 尚未就绪';
        return { port: 4200, token: 't' };
      },
    });
    expect(sidecar.inDesktop()).toBe(true);
    await expect(sidecar.lookupConnection()).resolves.toEqual({ port: 4200, token: 't' });
    await expect(sidecar.lookupConnection()).resolves.toEqual({ port: 4200, token: 't' });
    expect(bridge.calls.map((c) => c.name)).toEqual(['get_connection', 'get_connection', 'get_connection']);
    expect(sleeps).toEqual([500, 500]);
  });

  it('gives up after 40 tries with the last error, and starts afresh next time', async () => {
    let n = 0;
    const { bridge, sleeps, sidecar } = setup({
      get_connection: () => {
        n++;
        throw n === lookupTries ? 'last one' : 'sidecar 尚未就绪';
      },
    });
    await expect(sidecar.lookupConnection()).rejects.toThrow('sidecar 未就绪: last one');
    expect(bridge.calls).toHaveLength(40);
    expect(sleeps).toHaveLength(40);
    await expect(sidecar.lookupConnection()).rejects.toThrow('sidecar 未就绪: sidecar 尚未就绪');
    expect(bridge.calls).toHaveLength(80);
  });

  it('keeps why the server cannot be started while the desktop program says so', async () => {
    let n = 0;
    const {sidecar} = setup({
      get_connection: () => {
        n++;
        if (n <= 2) throw '本地服务无法启动: 找不到程序 /app/quillon-server';
        if (n === 3) throw 'sidecar 尚未就绪';
        if (n === 4) throw '本地服务无法启动: 程序不可执行 /app/quillon-server';
        if (n === 5) throw '本地服务启动后立即退出: store: 磁盘已满';
        return {port: 1, token: 'k'};
      },
    });
    const seen: string[] = [];
    const stop = sidecar.onProblem(() => seen.push(sidecar.problem()));
    expect(sidecar.problem()).toBe('');
    await expect(sidecar.lookupConnection()).resolves.toEqual({port: 1, token: 'k'});
    stop();
    expect(seen).toEqual([
      '本地服务无法启动: 找不到程序 /app/quillon-server',
      '',
      '本地服务无法启动: 程序不可执行 /app/quillon-server',
      '本地服务启动后立即退出: store: 磁盘已满',
      '',
    ]);
    expect(sidecar.problem()).toBe('');
  });

  it('a page that gave up on the server reloads when one comes up', async () => {
    const {bridge, reload, sidecar} = setup({
      get_connection: () => {
        throw '本地服务无法启动: 找不到程序 /app/quillon-server';
      },
    });
    sidecar.watchSidecarReady();
    await expect(sidecar.lookupConnection()).rejects.toThrow('本地服务无法启动');
    expect(sidecar.problem()).toBe('本地服务无法启动: 找不到程序 /app/quillon-server');
    bridge.emit('sidecar-ready', 'nonsense');
    expect(reload).not.toHaveBeenCalled();
    bridge.emit('sidecar-ready', {port: 9, token: 'new'});
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('counts an answer that is no connection as a failure', async () => {
    let n = 0;
    const { sidecar } = setup({ get_connection: () => (++n === 1 ? { port: 'x' } : { port: 1, token: 'k' }) });
    await expect(sidecar.lookupConnection()).resolves.toEqual({ port: 1, token: 'k' });
  });

  it.each([
    ['nothing cached', false, { port: 9, token: 'new' }, false],
    ['the same port and token', true, { port: 4200, token: 't' }, false],
    ['a new token', true, { port: 4200, token: 'new' }, true],
    ['a new port', true, { port: 4300, token: 't' }, true],
    ['no connection at all', true, 'nonsense', false],
  ])('sidecar-ready with %s', async (_, looked, payload, reloads) => {
    const { bridge, reload, sidecar } = setup({ get_connection: () => ({ port: 4200, token: 't' }) });
    sidecar.watchSidecarReady();
    sidecar.watchSidecarReady(); // once only
    expect(bridge.listenerCount('sidecar-ready')).toBe(1);
    if (looked) await sidecar.lookupConnection();
    bridge.emit('sidecar-ready', payload);
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
    expect(sidecar.cached() === undefined).toBe(reloads || !looked);
  });

  it.each([
    ['nothing cached', false, { port: 4200, token: 't' }, 1],
    ['the cached connection', true, { port: 4200, token: 't' }, 1],
    ['another connection (the page reloads instead)', true, { port: 4300, token: 't' }, 0],
    ['no connection at all', false, 'nonsense', 0],
  ])('sidecar-ready with %s is heard by its listeners %i time(s)', async (_, looked, payload, heard) => {
    const { bridge, sidecar } = setup({ get_connection: () => ({ port: 4200, token: 't' }) });
    sidecar.watchSidecarReady();
    if (looked) await sidecar.lookupConnection();
    const seen: unknown[] = [];
    const stop = sidecar.onSidecarReady((c) => seen.push(c));
    sidecar.onSidecarReady(() => {
      throw new Error('a faulty listener');
    });
    bridge.emit('sidecar-ready', payload);
    expect(seen).toHaveLength(heard);
    stop();
    bridge.emit('sidecar-ready', payload);
    expect(seen).toHaveLength(heard);
  });
});
