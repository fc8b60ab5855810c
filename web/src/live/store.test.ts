import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { comment, deferred, idle, liveRig as setup, tabMemory } from '../testing/liveStore';
import type { Current } from '../types';
import { commentKey, runLiveStore, type LiveTell } from './store';

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
afterEach(() => vi.useRealTimers());

describe('live store', () => {
  it('keeps the newer snapshot when two answers come back in reverse order', async () => {
    const answers = [deferred<Current>(), deferred<Current>()];
    let n = 0;
    const { store } = setup({ current: () => answers[n++].promise });
    const first = store.getState().refreshCurrent();
    const second = store.getState().refreshCurrent();
    answers[1].resolve(idle({ state: 'running', roomId: 'new' }));
    await second;
    answers[0].resolve(idle({ state: 'idle', roomId: 'old' }));
    await first;
    expect(store.getState().current?.roomId).toBe('new');
    expect(store.getState().state).toBe('running');
  });

  it("a read answered after a change of state ends with the read that change brought, so its waiter finds the new state", async () => {
    const reads: ((c: Current) => void)[] = [];
    const { store, sockets } = setup({ current: () => new Promise<Current>((r) => reads.push(r)) });
    await store.getState().init();
    sockets[0].fire('open');
    await vi.advanceTimersByTimeAsync(0);
    for (const r of reads.splice(0)) r(idle({ state: 'running', roomId: 'r1' }));
    await vi.advanceTimersByTimeAsync(0);
    // The console's read after its pause click goes out; the pause's "state" comes before its answer.
    let done = false;
    const mine = store.getState().refreshCurrent().then(() => (done = true));
    sockets[0].send({ type: 'state', payload: 'running' });
    const [before, brought] = reads.splice(0);
    before!(idle({ state: 'running', roomId: 'r1', paused: false }));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    brought!(idle({ state: 'running', roomId: 'r1', paused: true }));
    await mine;
    expect(store.getState().current?.paused).toBe(true);
  });

  it('follows the socket: connected, then the time of the loss, which a second loss keeps', async () => {
    const { store, sockets } = setup();
    await store.getState().init();
    expect(store.getState()).toMatchObject({ connected: false, disconnectedSince: 0 });
    sockets[0].fire('open');
    expect(store.getState()).toMatchObject({ connected: true, disconnectedSince: 0 });
    sockets[0].fire('close');
    const lost = store.getState().disconnectedSince;
    expect(lost).toBe(Date.now());
    await vi.advanceTimersByTimeAsync(1000);
    sockets[1].fire('close');
    expect(store.getState().disconnectedSince).toBe(lost);
    store.getState().teardown();
    expect(store.getState()).toMatchObject({ connected: false, disconnectedSince: 0, socket: null });
  });

  it('remembers nothing of a start still preparing (a start that fails is not an unexpected end)', async () => {
    const memory = tabMemory();
    const { store } = setup({ memory, current: async () => idle({ state: 'preparing', roomId: 'r1', sessionId: 's1' }) });
    await store.getState().refreshCurrent();
    expect(memory.value).toBeNull();
  });

  it('keeps the memory while the same broadcast runs on, and through its stopping', async () => {
    const memory = tabMemory({ roomId: 'r1', sessionId: 's1' });
    let answer = idle({ state: 'running', roomId: 'r1', sessionId: 's1' });
    const { store, api } = setup({ memory, current: async () => answer });
    await store.getState().refreshCurrent();
    answer = idle({ state: 'stopping', roomId: 'r1', sessionId: 's1' });
    await store.getState().refreshCurrent();
    await vi.advanceTimersByTimeAsync(0);
    expect(memory.value).toEqual({ roomId: 'r1', sessionId: 's1' });
    expect(api.sessions).not.toHaveBeenCalled();
  });

  it('starts again on a "sidecar-ready" while it has no socket, and not while it has one', async () => {
    let fails = true;
    const { store } = setup({ lookupFails: () => fails });
    const ready = new Set<() => void>();
    const reported: unknown[] = [];
    const stop = runLiveStore(
      store,
      (fn) => {
        ready.add(fn);
        return () => ready.delete(fn);
      },
      (err) => reported.push(err),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(reported).toHaveLength(1);
    expect(store.getState().socket).toBeNull();
    fails = false;
    for (const fn of ready) fn();
    await vi.advanceTimersByTimeAsync(0);
    const socket = store.getState().socket;
    expect(socket).not.toBeNull();
    for (const fn of ready) fn();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().socket).toBe(socket);
    expect(reported).toHaveLength(1);
    stop();
    expect(ready.size).toBe(0);
    expect(store.getState().socket).toBeNull();
  });

  it('a failed lookup leaves the store stopped and disconnected', async () => {
    const { store } = setup({ lookupFails: true });
    await expect(store.getState().init()).rejects.toThrow('sidecar 未就绪: no');
    expect(store.getState()).toMatchObject({ socket: null, connected: false, disconnectedSince: Date.now() });
  });

  it('ticks while live and connected: on air told at each beat, the comment source every 10 s', async () => {
    const { store, sockets, told, api } = setup({ current: () => new Promise(() => {}) });
    const onAir = () => told.filter((t) => t.kind === 'onAir');
    store.getState().tick();
    expect(onAir()).toEqual([]);
    await store.getState().init();
    sockets[0].fire('open');
    sockets[0].send({ type: 'state', payload: 'running' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(onAir()).toEqual([{ kind: 'onAir', at: Date.now() }]);
    expect(api.anchorStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.anchorStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.anchorStatus).toHaveBeenCalledTimes(2);
    expect(onAir()).toHaveLength(3);
    store.getState().teardown();
  });

  it('shows a comment answered here as replied until it leaves the recent list', async () => {
    const { store, api } = setup();
    await store.getState().refreshAnchor();
    expect(store.getState().anchor?.recent?.[0].replied).toBe(false);
    await store.getState().replyToComment(comment);
    expect(api.anchorReply).toHaveBeenCalledWith('小王', '多少钱');
    expect(store.getState().anchor?.recent?.[0].replied).toBe(true);
    await store.getState().refreshAnchor();
    expect(store.getState().anchor?.recent?.[0].replied).toBe(true);
    api.anchorStatus.mockResolvedValueOnce({ ...(await api.anchorStatus()), recent: [] });
    await store.getState().refreshAnchor();
    await store.getState().refreshAnchor();
    expect(store.getState().anchor?.recent?.[0].replied).toBe(false);
    expect(commentKey(comment)).toBe('2026-12-15T10:00:00Z\u0000comment\u0000小王\u0000多少钱');
  });

  it('keeps the comment source status it has when a read brings the same', async () => {
    const { store } = setup();
    await store.getState().refreshAnchor();
    const first = store.getState().anchor;
    let told = 0;
    store.subscribe(() => told++);
    await store.getState().refreshAnchor();
    expect(store.getState().anchor).toBe(first);
    expect(told).toBe(0);
  });

  // What the store tells the features that follow a broadcast, beside its fields.
  const kinds = (told: LiveTell[]) => told.map((t) => t.kind);

  it('tells an unexpected end with the last error and its session, a start once, and no end for a stop', async () => {
    const { store, sockets, told } = setup({ current: () => new Promise(() => {}) });
    await store.getState().init();
    sockets[0].fire('open');
    store.setState({ current: idle({ state: 'running', roomId: 'r1', sessionId: 's9' }) });
    for (const e of [
      { type: 'state', payload: 'preparing' },
      { type: 'state', payload: 'preparing' },
      { type: 'state', payload: 'running' },
      { type: 'error', payload: '语音合成失败' },
      { type: 'state', payload: 'stopping' },
      { type: 'state', payload: 'idle' },
    ]) {
      sockets[0].send(e);
    }
    expect(kinds(told).filter((k) => k === 'preparing' || k === 'ended')).toEqual(['preparing']);
    sockets[0].send({ type: 'state', payload: 'running' });
    sockets[0].send({ type: 'state', payload: 'idle' });
    expect(told.filter((t) => t.kind === 'ended')).toEqual([{ kind: 'ended', at: Date.now(), errors: [{ at: Date.now(), message: '语音合成失败' }], sessionId: 's9' }]);
    store.getState().teardown();
    expect(told.at(-1)).toEqual({ kind: 'stopped' });
  });

  it.each<[string, (r: ReturnType<typeof setup>) => void | Promise<void>, LiveTell['kind'][]]>([
    ['the socket opening (and the read it brings)', (r) => r.sockets[0].fire('open'), ['judge', 'judge']],
    ['the socket closing', (r) => r.sockets[0].fire('close'), ['judge']],
    ['a health event', (r) => r.sockets[0].send({ type: 'health', payload: { level: 'warn', code: 'tts_failing', message: '', since: 1 } }), ['judge']],
    ['a state event (and the read it brings)', (r) => r.sockets[0].send({ type: 'state', payload: 'stopping' }), ['judge', 'judge']],
    ['a sentence', (r) => r.sockets[0].send({ type: 'speaking.sentence', payload: { text: '你好', queueSize: 1 } }), []],
    ['an error', (r) => r.sockets[0].send({ type: 'error', payload: 'x' }), []],
    ['a beat while idle', (r) => r.store.getState().tick(), ['judge']],
  ])('judged after %s', async (_name, act, want) => {
    const r = setup();
    await r.store.getState().init();
    r.told.length = 0;
    await act(r);
    await vi.advanceTimersByTimeAsync(0);
    expect(kinds(r.told)).toEqual(want);
    r.store.getState().teardown();
  });
});
