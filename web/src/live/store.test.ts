import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AnchorStatus, Current, LiveComment, LiveSession } from '../types';
import type { Broadcast, BroadcastMemory, SeenMemory, TabSeen } from './broadcast';
import { EventSocket, type SocketLike } from './socket';
import { createStore } from 'zustand/vanilla';
import { commentKey, createLiveStore, paced, runLiveStore } from './store';

const idle = (over: Partial<Current> = {}): Current => ({
  state: 'idle',
  roomId: '',
  sessionId: '',
  productId: '',
  hostId: '',
  paused: false,
  startedAt: 0,
  sentences: 0,
  health: { level: 'ok', code: 'ok', message: '', since: 0 },
  broadcast: null,
  ...over,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// The tab's memory of the running broadcast, as session storage keeps it across a reload.
function tabMemory(start: Broadcast | null = null): BroadcastMemory & { value: Broadcast | null } {
  const m = {
    value: start,
    read: () => m.value,
    write: (b: Broadcast | null) => {
      m.value = b;
    },
  };
  return m;
}

// The tab's record of what it saw (the bell's list, the sessions seen running), as session storage
// keeps it across a reload.
function tabSeen(): SeenMemory & { value: TabSeen } {
  const m = {
    value: { alerts: [], unread: 0 } as TabSeen,
    read: () => structuredClone(m.value),
    write: (v: TabSeen) => {
      m.value = structuredClone(v);
    },
  };
  return m;
}

const session = (over: Partial<LiveSession> = {}): LiveSession => ({
  id: 's1',
  roomId: 'r1',
  hostId: 'h1',
  startedAt: 1,
  endedAt: 2,
  status: 'failed',
  failReason: '程序异常退出',
  output: 'pc',
  deviceId: '',
  sentences: 3,
  ...over,
});

function setup(
  over: {
    current?: () => Promise<Current>;
    lookupFails?: boolean | (() => boolean);
    memory?: BroadcastMemory;
    seen?: SeenMemory;
    sessions?: (roomId: string) => Promise<LiveSession[]>;
  } = {},
) {
  const sockets: (SocketLike & { fire(k: 'open' | 'close'): void; send(v: unknown): void })[] = [];
  const notified: string[] = [];
  const refreshIfStale = vi.fn();
  const api = {
    current: over.current ?? (async () => idle()),
    anchorStatus: vi.fn(async (): Promise<AnchorStatus> => ({
      panelFound: true,
      windowOpen: true,
      loggedIn: true,
      total: 1,
      autoReply: true,
      capture: true,
      replyEverySec: 30,
      recent: [comment],
    })),
    anchorSettings: vi.fn(),
    anchorReply: vi.fn(async () => {}),
    sessions: vi.fn(over.sessions ?? (async (): Promise<LiveSession[]> => [])),
  };
  const store = createLiveStore({
    socket: () =>
      new EventSocket({
        lookup: async () => {
          const fails = typeof over.lookupFails === 'function' ? over.lookupFails() : over.lookupFails;
          if (fails) throw new Error('sidecar 未就绪: no');
          return { port: 1, token: 't' };
        },
        open: () => {
          const s = {
            onopen: null,
            onmessage: null,
            onclose: null,
            onerror: null,
            close() {},
            fire(k: 'open' | 'close') {
              (k === 'open' ? s.onopen : s.onclose)?.({});
            },
            send(v: unknown) {
              s.onmessage?.({ data: JSON.stringify(v) });
            },
          } as (typeof sockets)[number];
          sockets.push(s);
          return s;
        },
      }),
    api: api as never,
    account: { refreshIfStale, balance: () => undefined },
    notify: (n) => {
      notified.push(n.code);
      return true;
    },
    primeNotifications: () => {},
    memory: over.memory ?? tabMemory(),
    seen: over.seen ?? tabSeen(),
  });
  return { store, sockets, notified, api, refreshIfStale };
}

const comment: LiveComment = { kind: 'comment', user: '小王', text: '多少钱', at: '2026-12-15T10:00:00Z', replied: false };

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

  it('raises the unexpected end when a reconnection finds the loop idle after it ran', async () => {
    const { store, sockets, notified } = setup();
    await store.getState().init();
    sockets[0].fire('open');
    sockets[0].send({ type: 'state', payload: 'running' });
    await vi.advanceTimersByTimeAsync(0);
    // The refresh after "running" answered idle; the state is what the server says now.
    store.setState({ state: 'running' });
    sockets[0].fire('close');
    await vi.advanceTimersByTimeAsync(1000);
    sockets[1].fire('open');
    await vi.advanceTimersByTimeAsync(0);
    expect(notified).toContain('ended_unexpectedly');
    expect(store.getState().alerts[0]).toMatchObject({ code: 'ended_unexpectedly', message: '直播已意外结束' });
  });

  it('a stop is no unexpected end when a snapshot read while running is answered between its "stopping" and its "idle"', async () => {
    const reads: ((c: Current) => void)[] = [];
    const { store, sockets, notified } = setup({ current: () => new Promise<Current>((r) => reads.push(r)) });
    await store.getState().init();
    sockets[0].fire('open');
    sockets[0].send({ type: 'state', payload: 'running' });
    await vi.advanceTimersByTimeAsync(0);
    for (const r of reads.splice(0)) r(idle({ state: 'running', roomId: 'r1', sessionId: 's1' }));
    await vi.advanceTimersByTimeAsync(0);
    // The loop takes up the next product: a read goes out while the room still runs.
    sockets[0].send({ type: 'live.product', payload: { roomId: 'r1', productId: 'p2' } });
    const late = reads.splice(0);
    sockets[0].send({ type: 'state', payload: 'stopping' });
    for (const r of late) r(idle({ state: 'running', roomId: 'r1', sessionId: 's1' }));
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].send({ type: 'state', payload: 'idle' });
    await vi.advanceTimersByTimeAsync(0);
    expect(notified).toEqual([]);
    expect(store.getState().alerts).toEqual([]);
    store.getState().teardown();
  });

  it('an "idle" after "running" raises the unexpected end with the last error; a stop does not', async () => {
    const { store, sockets, notified } = setup({ current: () => new Promise(() => {}) });
    await store.getState().init();
    sockets[0].fire('open');
    for (const e of [
      { type: 'state', payload: 'preparing' },
      { type: 'state', payload: 'running' },
      { type: 'error', payload: '语音合成失败' },
      { type: 'state', payload: 'stopping' },
      { type: 'state', payload: 'idle' },
    ]) {
      sockets[0].send(e);
    }
    expect(notified).toEqual([]);
    sockets[0].send({ type: 'state', payload: 'running' });
    sockets[0].send({ type: 'state', payload: 'idle' });
    expect(notified).toEqual(['ended_unexpectedly']);
    expect(store.getState().alerts[0].message).toBe('直播已意外结束:语音合成失败');
    expect(store.getState().unreadAlerts).toBe(1);
    store.getState().markAlertsRead();
    expect(store.getState().unreadAlerts).toBe(0);
  });

  it('announces, after a reload, the broadcast that ended failed with the server it ran on', async () => {
    const memory = tabMemory();
    const seen = tabSeen();
    const running = idle({ state: 'running', roomId: 'r1', sessionId: 's1' });
    const before = setup({ current: async () => running, memory, seen });
    await before.store.getState().refreshCurrent();
    expect(memory.value).toEqual({ roomId: 'r1', sessionId: 's1' });

    // The page after the reload: a new store, a new server, the loop idle. The session this window
    // saw running was closed by the new server's start, in the record's words for a crash.
    const after = setup({ memory, seen, sessions: async () => [session({ id: 's0', status: 'ended', failReason: '' }), session()] });
    await after.store.getState().refreshCurrent();
    await vi.advanceTimersByTimeAsync(0);
    expect(after.api.sessions).toHaveBeenCalledWith('r1');
    expect(after.notified).toEqual(['ended_unexpectedly']);
    expect(after.store.getState().alerts[0]).toMatchObject({ code: 'ended_unexpectedly', level: 'critical', message: '直播已意外结束:程序异常退出' });
    expect(memory.value).toBeNull();
    // Told once.
    await after.store.getState().refreshCurrent();
    await vi.advanceTimersByTimeAsync(0);
    expect(after.notified).toEqual(['ended_unexpectedly']);
    expect(after.api.sessions).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['ended by a stop: forgotten, nothing raised', async () => [session({ status: 'ended', failReason: '' })], null, []],
    ['failed without a reason', async () => [session({ failReason: '' })], null, ['ended_unexpectedly']],
    ['still recorded live: kept for the next snapshot', async () => [session({ status: 'live' })], { roomId: 'r1', sessionId: 's1' }, []],
    ['not among the room\'s sessions: forgotten', async () => [session({ id: 'other' })], null, []],
    [
      'the sessions unreadable: kept for the next snapshot',
      async (): Promise<LiveSession[]> => {
        throw new Error('500');
      },
      { roomId: 'r1', sessionId: 's1' },
      [],
    ],
  ])('the remembered broadcast %s', async (_name, sessions, left, raised) => {
    const memory = tabMemory({ roomId: 'r1', sessionId: 's1' });
    const { store, notified } = setup({ memory, sessions });
    await store.getState().refreshCurrent();
    await vi.advanceTimersByTimeAsync(0);
    expect(memory.value).toEqual(left);
    expect(notified).toEqual(raised);
  });

  it("keeps the bell's list across reloads: each unexpected end once, however often it is told", async () => {
    const memory = tabMemory();
    const seen = tabSeen();
    let sessions = [session({ id: 's1' })];
    // A page that sees a broadcast running, and the one loaded after its server went away.
    const page = async (current: Current) => {
      const p = setup({ memory, seen, current: async () => current, sessions: async () => sessions });
      await p.store.getState().refreshCurrent();
      await vi.advanceTimersByTimeAsync(0);
      return p;
    };
    await page(idle({ state: 'running', roomId: 'r1', sessionId: 's1' }));
    const second = await page(idle());
    expect(second.store.getState().alerts.map((a) => a.message)).toEqual(['直播已意外结束:程序异常退出']);
    // The room again, and its server killed again.
    sessions = [session({ id: 's1' }), session({ id: 's2' })];
    await page(idle({ state: 'running', roomId: 'r1', sessionId: 's2' }));
    const fourth = await page(idle());
    // Told once more of the same end (by a page before its reload, say): still one entry for it.
    fourth.store.getState().raiseAlerts([{ level: 'critical', code: 'ended_unexpectedly', message: '直播已意外结束', key: 's2' }], Date.now());
    // And a plain reload.
    const fifth = await page(idle());
    const list = fifth.store.getState().alerts;
    expect(list.map((a) => [a.key, a.message])).toEqual([
      ['s2', '直播已意外结束:程序异常退出'],
      ['s1', '直播已意外结束:程序异常退出'],
    ]);
    expect(new Set(list.map((a) => a.id)).size).toBe(2);
    expect(fifth.store.getState().unreadAlerts).toBe(2);
    expect([second, fourth].flatMap((p) => p.notified)).toEqual(['ended_unexpectedly', 'ended_unexpectedly']);
    fifth.store.getState().markAlertsRead();
    expect((await page(idle())).store.getState().unreadAlerts).toBe(0);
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

  it('an unexpected end seen on the socket is raised once, not again from the memory', async () => {
    const memory = tabMemory();
    let answer = idle({ state: 'running', roomId: 'r1', sessionId: 's1' });
    const { store, sockets, notified, api } = setup({ memory, current: async () => answer, sessions: async () => [session()] });
    await store.getState().init();
    sockets[0].fire('open');
    await vi.advanceTimersByTimeAsync(0);
    expect(memory.value).toEqual({ roomId: 'r1', sessionId: 's1' });
    answer = idle();
    sockets[0].send({ type: 'state', payload: 'idle' });
    await vi.advanceTimersByTimeAsync(0);
    expect(notified).toEqual(['ended_unexpectedly']);
    expect(memory.value).toBeNull();
    expect(api.sessions).not.toHaveBeenCalled();
    store.getState().teardown();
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

  it('ticks while live and connected: the account at most every 120 s, the comment source every 10 s', async () => {
    const { store, sockets, refreshIfStale, api } = setup({ current: () => new Promise(() => {}) });
    store.getState().tick();
    expect(refreshIfStale).not.toHaveBeenCalled();
    await store.getState().init();
    sockets[0].fire('open');
    sockets[0].send({ type: 'state', payload: 'running' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(refreshIfStale).toHaveBeenCalledWith(120_000);
    expect(api.anchorStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.anchorStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.anchorStatus).toHaveBeenCalledTimes(2);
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
});

describe('paced view of a store', () => {
  // A store of one number, its paced view on a clock of the test's (clock.t) whose beats wait in
  // pending, and what one reader heard.
  const pacedNumber = () => {
    const clock = { t: 0 };
    const pending: (() => void)[] = [];
    const api = createStore<{ n: number }>()(() => ({ n: 0 }));
    const view = paced(api, {
      quietMs: 1000,
      now: () => clock.t,
      later: (fn) => {
        pending.push(fn);
        return () => pending.splice(pending.indexOf(fn), 1);
      },
    });
    const heard: number[] = [];
    return { clock, pending, api, view, heard };
  };

  it('tells its readers of a change after a quiet spell at once, of the ones that follow together later; they read the state told', () => {
    const { clock, pending, api, view, heard } = pacedNumber();
    const stop = view.subscribe((s) => heard.push(s.n));
    api.setState({ n: 1 });
    expect(heard).toEqual([1]);
    for (let i = 2; i <= 10; i++) {
      clock.t += 10;
      api.setState({ n: i });
      // A reader drawn meanwhile reads what the others were told, not the state of the moment.
      expect(view.getState().n).toBe(1);
      expect(api.getState().n).toBe(i);
    }
    expect(heard).toEqual([1]);
    expect(pending).toHaveLength(1);
    pending.shift()!();
    expect(heard).toEqual([1, 10]);
    expect(view.getState().n).toBe(10);
    // Quiet since: the next change is told at once; gone readers hear nothing more.
    clock.t += 1000;
    api.setState({ n: 11 });
    expect(heard).toEqual([1, 10, 11]);
    api.setState({ n: 12 });
    expect(pending).toHaveLength(1);
    stop();
    expect(pending).toHaveLength(0);
    expect(heard).toEqual([1, 10, 11]);
    // With no readers left it reads the store itself.
    expect(view.getState().n).toBe(12);
  });

  it('flush tells at once what waits for the next beat, and only that', () => {
    const { clock, pending, api, view, heard } = pacedNumber();
    view.subscribe((s) => heard.push(s.n));
    api.setState({ n: 1 });
    clock.t += 10;
    api.setState({ n: 2 });
    expect(heard).toEqual([1]);
    // The answer to the operator's click: drawn now, and the beat has nothing left to tell.
    view.flush();
    expect(heard).toEqual([1, 2]);
    expect(view.getState().n).toBe(2);
    expect(pending).toHaveLength(0);
    view.flush();
    expect(heard).toEqual([1, 2]);
  });
});
