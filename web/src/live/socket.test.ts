import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reconnectDelay } from './reconnect';
import { EventSocket, type SocketLike } from './socket';

class FakeSocket implements SocketLike {
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  closed = false;
  constructor(readonly url: string) {}
  close() {
    this.closed = true;
  }
  // What the server side does.
  opens() {
    this.onopen?.({});
  }
  drops() {
    this.closed = true;
    this.onclose?.({});
  }
  says(data: string) {
    this.onmessage?.({ data });
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const es = new EventSocket({
    lookup: async () => ({ port: 7000, token: 't k' }),
    open: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
  });
  const statuses: boolean[] = [];
  const events: unknown[] = [];
  es.onStatus((o) => statuses.push(o));
  es.onEvent((e) => events.push(e));
  const live = () => sockets.filter((s) => !s.closed);
  return { es, sockets, statuses, events, live };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('reconnect schedule', () => {
  it.each([
    [0, 1000],
    [1, 1000],
    [2, 2000],
    [3, 3000],
    [4, 5000],
    [5, 5000],
    [50, 5000],
  ])('attempt %i waits %i ms', (attempts, ms) => {
    expect(reconnectDelay(attempts)).toBe(ms);
  });
});

describe('EventSocket', () => {
  it('reconnects 1, 1, 2, 3, 5, 5, 5 s after repeated failures, and from 1 s again after an open', async () => {
    const { es, sockets, statuses } = setup();
    await es.connect();
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe('ws://127.0.0.1:7000/ws?token=t%20k');
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = sockets.length;
      sockets[sockets.length - 1].drops();
      let waited = 0;
      while (sockets.length === before) {
        await vi.advanceTimersByTimeAsync(100);
        waited += 100;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 1000, 2000, 3000, 5000, 5000, 5000]);
    expect(statuses).toEqual([false, false, false, false, false, false, false]);
    sockets[sockets.length - 1].opens();
    sockets[sockets.length - 1].drops();
    await vi.advanceTimersByTimeAsync(999);
    const n = sockets.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets.length).toBe(n + 1);
    expect(statuses.slice(-2)).toEqual([true, false]);
  });

  it('never holds two sockets, and hears only the newest', async () => {
    const { es, sockets, events, live } = setup();
    await es.connect();
    const first = sockets[0];
    first.drops();
    await vi.advanceTimersByTimeAsync(1000);
    expect(live()).toHaveLength(1);
    first.says('{"type":"state","payload":"running"}'); // a late frame of the old socket
    first.opens();
    expect(events).toEqual([]);
    sockets[1].says('{"type":"state","payload":"idle"}');
    expect(events).toEqual([{ type: 'state', payload: 'idle' }]);
  });

  it('drops a malformed frame and a listener that throws ends only that frame', async () => {
    const { es, sockets, events } = setup();
    es.onEvent(() => {
      throw new Error('listener fault');
    });
    await es.connect();
    sockets[0].opens();
    sockets[0].says('not json');
    sockets[0].says('{"type":"log","payload":"a"}');
    sockets[0].says('{"type":"log","payload":"b"}');
    expect(events).toEqual([
      { type: 'log', payload: 'a' },
      { type: 'log', payload: 'b' },
    ]);
  });

  it('close stops every reconnect and reports nothing', async () => {
    const { es, sockets, statuses } = setup();
    await es.connect();
    sockets[0].opens();
    sockets[0].drops();
    es.close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(1);
    expect(statuses).toEqual([true, false]);
    await es.connect();
    expect(sockets).toHaveLength(2);
    es.close();
    expect(sockets[1].closed).toBe(true);
    sockets[1].onclose?.({});
    expect(statuses).toEqual([true, false]);
  });

  it('rejects connect only when the lookup fails', async () => {
    const es = new EventSocket({
      lookup: async () => {
        throw new Error('sidecar 未就绪: x');
      },
      open: () => {
        throw new Error('never');
      },
    });
    await expect(es.connect()).rejects.toThrow('sidecar 未就绪: x');
  });
});
