import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { idle, liveRig, session, tabMemory, tabSeen, type LiveRigOptions } from '../testing/liveStore';
import type { Current, LiveSession } from '../types';
import type { SeenMemory } from './seen';
import type { Alert } from './derive';
import type { AlertEntry } from './recent';
import { createAlertStore, followLive, followOf, raised, type AlertFields, type AlertFollow } from './store';
import type { LiveTell } from '../live/store';

// A live store on fake sockets, with the alerts following it as the application wires them:
// notified, the codes of the system notifications sent.
function setup(over: LiveRigOptions & { seen?: SeenMemory } = {}) {
  const rig = liveRig(over);
  const notified: string[] = [];
  const alerts = createAlertStore({
    seen: over.seen ?? tabSeen(),
    notify: (n) => {
      notified.push(n.code);
      return true;
    },
    primeNotifications: () => {},
    balance: () => undefined,
  });
  followLive(alerts, rig.store);
  return { ...rig, alerts, notified };
}

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
afterEach(() => vi.useRealTimers());

describe('the alerts of the live store', () => {
  it('raises the unexpected end when a reconnection finds the loop idle after it ran', async () => {
    const { store, sockets, notified, alerts } = setup();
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
    expect(alerts.getState().alerts[0]).toMatchObject({ code: 'ended_unexpectedly', message: '直播已意外结束' });
  });

  it('a stop is no unexpected end when a snapshot read while running is answered between its "stopping" and its "idle"', async () => {
    const reads: ((c: Current) => void)[] = [];
    const { store, sockets, notified, alerts } = setup({ current: () => new Promise<Current>((r) => reads.push(r)) });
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
    expect(alerts.getState().alerts).toEqual([]);
    store.getState().teardown();
  });

  it('an "idle" after "running" raises the unexpected end with the last error; a stop does not', async () => {
    const { store, sockets, notified, alerts } = setup({ current: () => new Promise(() => {}) });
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
    expect(alerts.getState().alerts[0].message).toBe('直播已意外结束:语音合成失败');
    expect(alerts.getState().unreadAlerts).toBe(1);
    alerts.getState().markAlertsRead();
    expect(alerts.getState().unreadAlerts).toBe(0);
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
    expect(after.alerts.getState().alerts[0]).toMatchObject({ code: 'ended_unexpectedly', level: 'critical', message: '直播已意外结束:程序异常退出' });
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
    expect(second.alerts.getState().alerts.map((a) => a.message)).toEqual(['直播已意外结束:程序异常退出']);
    // The room again, and its server killed again.
    sessions = [session({ id: 's1' }), session({ id: 's2' })];
    await page(idle({ state: 'running', roomId: 'r1', sessionId: 's2' }));
    const fourth = await page(idle());
    // Told once more of the same end (by a page before its reload, say): still one entry for it.
    fourth.alerts.getState().raiseAlerts([{ level: 'critical', code: 'ended_unexpectedly', message: '直播已意外结束', key: 's2' }], Date.now());
    // And a plain reload.
    const fifth = await page(idle());
    const list = fifth.alerts.getState().alerts;
    expect(list.map((a) => [a.key, a.message])).toEqual([
      ['s2', '直播已意外结束:程序异常退出'],
      ['s1', '直播已意外结束:程序异常退出'],
    ]);
    expect(new Set(list.map((a) => a.id)).size).toBe(2);
    expect(fifth.alerts.getState().unreadAlerts).toBe(2);
    expect([second, fourth].flatMap((p) => p.notified)).toEqual(['ended_unexpectedly', 'ended_unexpectedly']);
    fifth.alerts.getState().markAlertsRead();
    expect((await page(idle())).alerts.getState().unreadAlerts).toBe(0);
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
});

describe('raised', () => {
  const critical = (code: string, key?: string): Alert => ({ level: 'critical', code, message: `m ${code}`, ...(key ? { key } : {}) });
  const entry = (id: number, code: string, at: number, key?: string): AlertEntry => ({ id, at, code, level: 'critical', message: `m ${code}`, count: 1, ...(key ? { key } : {}) });
  const T = 1_000_000;

  it.each<[string, AlertFields, Alert[], AlertFields, string[]]>([
    ['into an empty list', { alerts: [], unreadAlerts: 0 }, [critical('a')], { alerts: [entry(1, 'a', T)], unreadAlerts: 1 }, ['a']],
    [
      'the same code within two minutes: merged, counted unread again',
      { alerts: [entry(1, 'a', T - 1000)], unreadAlerts: 0 },
      [critical('a')],
      { alerts: [{ ...entry(1, 'a', T), count: 2 }], unreadAlerts: 1 },
      ['a'],
    ],
    [
      'an event of its own already listed: nothing',
      { alerts: [entry(1, 'ended_unexpectedly', T - 1000, 's1')], unreadAlerts: 0 },
      [critical('ended_unexpectedly', 's1')],
      { alerts: [entry(1, 'ended_unexpectedly', T - 1000, 's1')], unreadAlerts: 0 },
      [],
    ],
    [
      'two alerts, one of them listed',
      { alerts: [entry(1, 'x', T - 1000, 's1')], unreadAlerts: 1 },
      [critical('x', 's1'), critical('b')],
      { alerts: [entry(2, 'b', T), entry(1, 'x', T - 1000, 's1')], unreadAlerts: 2 },
      ['b'],
    ],
  ])('%s', (_name, fields, alerts, want, fresh) => {
    let id = Math.max(0, ...fields.alerts.map((e) => e.id));
    const out = raised(fields, alerts, T, () => ++id);
    expect(out.fields).toEqual(want);
    expect(out.fresh.map((a) => a.code)).toEqual(fresh);
    if (fresh.length === 0) expect(out.fields).toBe(fields);
  });
});

describe('followOf', () => {
  it.each<[LiveTell, AlertFollow]>([
    [{ kind: 'judge', at: 7 }, { do: 'judge', at: 7 }],
    [
      { kind: 'ended', at: 7, errors: [{ message: '语音合成失败' }], sessionId: 's1' },
      { do: 'raise', at: 7, alerts: [{ level: 'critical', code: 'ended_unexpectedly', message: '直播已意外结束:语音合成失败', key: 's1' }] },
    ],
    [
      { kind: 'ended', at: 7, errors: [], sessionId: '' },
      { do: 'raise', at: 7, alerts: [{ level: 'critical', code: 'ended_unexpectedly', message: '直播已意外结束' }] },
    ],
    [{ kind: 'preparing' }, { do: 'prime' }],
    [{ kind: 'stopped' }, { do: 'forget' }],
    [{ kind: 'onAir', at: 7 }, { do: 'nothing' }],
  ])('%j', (tell, follow) => {
    expect(followOf(tell)).toEqual(follow);
  });
});

describe('the alert store', () => {
  it('asks for the permission at a start, and raises a critical alert again after the live store was stopped', async () => {
    let primed = 0;
    const { store, sockets, alerts, notified } = (() => {
      const rig = liveRig({ current: () => new Promise(() => {}) });
      const notified: string[] = [];
      const alerts = createAlertStore({
        seen: tabSeen(),
        notify: (n) => {
          notified.push(n.code);
          return true;
        },
        primeNotifications: () => primed++,
        balance: () => undefined,
      });
      followLive(alerts, rig.store);
      return { ...rig, alerts, notified };
    })();
    await store.getState().init();
    sockets[0].fire('open');
    sockets[0].send({ type: 'state', payload: 'preparing' });
    sockets[0].send({ type: 'state', payload: 'running' });
    expect(primed).toBe(1);
    const critical = { level: 'critical', code: 'tts_failing', message: '语音合成连续失败', since: 1 };
    sockets[0].send({ type: 'health', payload: critical });
    sockets[0].send({ type: 'health', payload: { ...critical, since: 2 } });
    expect(notified).toEqual(['tts_failing']);
    expect(alerts.getState().alerts.map((a) => [a.code, a.count])).toEqual([['tts_failing', 1]]);
    store.getState().teardown();
    await store.getState().init();
    sockets[1].fire('open');
    expect(alerts.getState().alerts.map((a) => [a.code, a.count])).toEqual([['tts_failing', 2]]);
    store.getState().teardown();
  });
});
