import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { liveRig } from '../testing/liveStore';
import { refreshOnAir } from './store';

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
afterEach(() => vi.useRealTimers());

describe('the account beside the live store', () => {
  it('reads the balance again on the live store\'s beat while live and connected, when older than 120 s', async () => {
    const refreshIfStale = vi.fn();
    const { store, sockets } = liveRig({ current: () => new Promise(() => {}) });
    const stop = refreshOnAir(store, { getState: () => ({ refreshAccountIfStale: refreshIfStale }) });
    store.getState().tick();
    expect(refreshIfStale).not.toHaveBeenCalled();
    await store.getState().init();
    sockets[0].fire('open');
    sockets[0].send({ type: 'state', payload: 'running' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(refreshIfStale).toHaveBeenCalledWith(120_000);
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(refreshIfStale).toHaveBeenCalledTimes(1);
    store.getState().teardown();
  });
});
