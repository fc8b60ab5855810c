import { describe, expect, it, vi } from 'vitest';
import type { Health } from '../types';
import { alertInput, alertsLevel, commentSourceState, deriveAlerts, type AlertInput, type AlertReading } from './derive';
import { makeAlertNotifier, playAlertBeep, sendSystemNotification, type BeepContext } from './notifier';
import { criticalToRaise, mergeRecent, type AlertEntry } from './recent';
import { fakeBridge } from '../testing/fakeBridge';

const NOW = 1_700_000_000_000;
const s = (n: number) => n * 1000;
const warnHealth: Health = { level: 'warn', code: 'voice_fallback', message: '', since: NOW - s(30) };
const criticalHealth: Health = { level: 'critical', code: 'tts_failing', message: '语音合成连续失败 3 次', since: NOW - s(200) };

const input = (over: Partial<AlertInput> = {}): AlertInput => ({
  connected: true,
  disconnectedSince: 0,
  state: 'running',
  paused: false,
  health: null,
  lastSpokenAt: NOW - s(1),
  errors: [],
  errorsAckAt: 0,
  commentSource: 'ok',
  now: NOW,
  ...over,
});

const codes = (i: AlertInput) => deriveAlerts(i).map((a) => `${a.level}:${a.code}`);

describe('deriveAlerts', () => {
  it('gives nothing outside a broadcast', () => {
    expect(
      deriveAlerts(
        input({
          state: 'idle',
          health: criticalHealth,
          errors: [{ at: NOW, message: 'x' }],
          balance: 10,
          connected: false,
        }),
      ),
    ).toEqual([]);
  });

  it.each([
    ['59 s of silence', input({ lastSpokenAt: NOW - s(59) }), []],
    ['60 s of silence', input({ lastSpokenAt: NOW - s(60) }), ['warn:stalled_local']],
    ['179 s with a warn health', input({ lastSpokenAt: NOW - s(179), health: warnHealth }), ['warn:voice_fallback', 'warn:stalled_local']],
    ['180 s with a warn health', input({ lastSpokenAt: NOW - s(180), health: warnHealth }), ['critical:stalled_local', 'warn:voice_fallback']],
    ['180 s with a critical health', input({ lastSpokenAt: NOW - s(180), health: criticalHealth }), ['critical:tts_failing', 'warn:stalled_local']],
    ['the server says stalled', input({ lastSpokenAt: NOW - s(300), health: { ...warnHealth, code: 'stalled' } }), ['warn:stalled']],
    ['paused', input({ lastSpokenAt: NOW - s(3600), paused: true }), []],
    ['preparing (no stall before running)', input({ state: 'preparing', lastSpokenAt: 0 }), []],
    ['never spoken while running', input({ lastSpokenAt: 0 }), []],
    ['disconnected 9 s', input({ connected: false, disconnectedSince: NOW - s(9), health: criticalHealth, commentSource: 'closed' }), ['warn:ws_reconnecting']],
    ['disconnected 10 s', input({ connected: false, disconnectedSince: NOW - s(10) }), ['critical:ws_disconnected']],
    ['disconnected, no start known', input({ connected: false, disconnectedSince: 0 }), ['warn:ws_reconnecting']],
    ['comment window closed', input({ commentSource: 'closed' }), ['warn:comment_source']],
    ['comment capture off', input({ commentSource: 'off' }), []],
    ['comment source unknown', input({ commentSource: 'unknown' }), []],
    ['balance 2000', input({ balance: 2000 }), []],
    ['balance 1999', input({ balance: 1999 }), ['warn:low_credit']],
    ['no balance (account with an error)', input({ balance: undefined }), []],
  ])('%s', (_, i, want) => {
    expect(codes(i)).toEqual(want);
  });

  it('writes its messages', () => {
    const a = deriveAlerts(
      input({
        lastSpokenAt: NOW - s(60) - 999,
        health: { level: 'warn', code: 'audio_device_lost', message: '', since: 0 },
        commentSource: 'login',
        errors: [
          { at: NOW - s(30), message: 'old' },
          { at: NOW - s(20), message: '第一' },
          { at: NOW - s(10), message: '第三条错误' },
        ],
        errorsAckAt: NOW - s(25),
        balance: 1999,
      }),
    );
    expect(a).toEqual([
      { level: 'warn', code: 'audio_device_lost', message: '声音输出设备已断开' },
      { level: 'warn', code: 'stalled_local', message: '已超过 60 秒没有播报', since: NOW - s(60) - 999 },
      { level: 'warn', code: 'comment_source', message: '评论源未连接:抖音中控台还没有登录' },
      { level: 'warn', code: 'errors', message: '最近错误:第三条错误', since: NOW - s(10), count: 2 },
      { level: 'warn', code: 'low_credit', message: '积分余额不足 2,000(当前 1,999),用完后将无法合成语音' },
    ]);
    expect(deriveAlerts(input({ connected: false, disconnectedSince: NOW - s(12.5) }))[0].message).toBe(
      '与本地服务断开已 12 秒,直播状态未知',
    );
    expect(deriveAlerts(input({ health: { level: 'critical', code: '', message: '', since: 0 } }))[0]).toEqual({
      level: 'critical',
      code: 'health',
      message: '直播出现异常',
    });
    expect(deriveAlerts(input({ health: criticalHealth }))[0].since).toBe(criticalHealth.since);
  });

  it('takes three errors after the acknowledgement as one alert, and none after ackErrors', () => {
    const errors = [1, 2, 3].map((i) => ({ at: NOW - s(10 - i), message: `e${i}` }));
    expect(deriveAlerts(input({ errors }))).toEqual([
      { level: 'warn', code: 'errors', message: '最近错误:e3', since: NOW - s(7), count: 3 },
    ]);
    expect(deriveAlerts(input({ errors, errorsAckAt: NOW }))).toEqual([]);
  });

  it.each([
    [null, 'unknown'],
    [{ capture: false, windowOpen: false, loggedIn: false, panelFound: false }, 'off'],
    [{ capture: true, windowOpen: false, loggedIn: true, panelFound: true }, 'closed'],
    [{ capture: true, windowOpen: true, loggedIn: false, panelFound: false }, 'login'],
    [{ capture: true, windowOpen: true, loggedIn: true, panelFound: false }, 'panel'],
    [{ capture: true, windowOpen: true, loggedIn: true, panelFound: true }, 'ok'],
  ])('comment source of %j is %s', (anchor, want) => {
    expect(commentSourceState(anchor as never)).toBe(want);
  });

  it('levels', () => {
    expect(alertsLevel([])).toBe('ok');
    expect(alertsLevel([{ level: 'warn', code: 'a', message: '' }])).toBe('warn');
    expect(alertsLevel([{ level: 'warn', code: 'a', message: '' }, { level: 'critical', code: 'b', message: '' }])).toBe('critical');
  });
});

describe('alertInput', () => {
  // The live store's fields as they stand, read once for the alerts.
  const reading = (over: Partial<AlertReading> = {}): AlertReading => ({
    connected: true,
    disconnectedSince: 0,
    state: 'running',
    current: null,
    health: warnHealth,
    lastSpokenAt: NOW - s(1),
    errors: [{ at: NOW, message: 'x' }],
    errorsAckAt: 4,
    anchor: null,
    ...over,
  });
  const anchor = { panelFound: true, windowOpen: true, loggedIn: true, total: 0, autoReply: false, capture: true, replyEverySec: 30, recent: null };

  it.each<[string, Partial<AlertReading>, number | undefined, Partial<AlertInput>]>([
    ['no snapshot yet: not paused, the comment source unknown', {}, undefined, { paused: false, commentSource: 'unknown', balance: undefined }],
    ['a paused snapshot', { current: { paused: true } }, 500, { paused: true, balance: 500 }],
    ['the comment source off', { anchor: { ...anchor, capture: false } }, undefined, { commentSource: 'off' }],
    ['the comment source working', { anchor }, undefined, { commentSource: 'ok' }],
    ['disconnected', { connected: false, disconnectedSince: NOW - s(3) }, undefined, { connected: false, disconnectedSince: NOW - s(3) }],
  ])('%s', (_name, over, balance, want) => {
    const r = reading(over);
    expect(alertInput(r, NOW, balance)).toEqual({
      connected: r.connected,
      disconnectedSince: r.disconnectedSince,
      state: 'running',
      paused: false,
      health: warnHealth,
      lastSpokenAt: NOW - s(1),
      errors: r.errors,
      errorsAckAt: 4,
      commentSource: 'unknown',
      now: NOW,
      balance,
      ...want,
    });
  });
});

describe('a player that is not heard', () => {
  // The silent stand-in's health is listed, raised (bell, beep, notification) and worded as a
  // lost device's.
  it.each([
    ['audio_device_lost', '', '声音输出设备已断开'],
    ['audio_unavailable', '', '音频系统没有启动,直播间没有声音'],
    ['audio_unavailable', '音频系统没有启动，直播间没有声音：…', '音频系统没有启动，直播间没有声音：…'],
  ])('%s with the message %j reads %s', (code, message, want) => {
    const health: Health = { level: 'critical', code, message, since: NOW - s(5) };
    const alerts = deriveAlerts(input({ health }));
    expect(alerts).toEqual([{ level: 'critical', code, message: want, since: NOW - s(5) }]);
    const first = criticalToRaise(alerts, health, new Set());
    expect(first.raise).toEqual(alerts);
    expect(criticalToRaise(alerts, health, first.codes).raise).toEqual([]);
  });
});

describe('raising critical alerts', () => {
  const crit = (code: string, message = code) => ({ level: 'critical' as const, code, message });

  it('raises a code once while it stays critical, and again after it cleared', () => {
    let prev = new Set<string>();
    const step = (alerts: ReturnType<typeof crit>[], health: Health | null = null) => {
      const r = criticalToRaise(alerts, health, prev);
      prev = r.codes;
      return r.raise.map((a) => a.code);
    };
    expect(step([crit('ws_disconnected')])).toEqual(['ws_disconnected']);
    expect(step([crit('ws_disconnected')])).toEqual([]);
    expect(step([])).toEqual([]);
    expect(step([crit('ws_disconnected')])).toEqual(['ws_disconnected']);
    // A critical health stays on the list while the socket is down.
    expect(step([crit('ws_disconnected')], criticalHealth)).toEqual(['tts_failing']);
    expect(step([crit('tts_failing')], criticalHealth)).toEqual([]);
    expect(criticalToRaise([], { ...criticalHealth, code: '', message: '' }, new Set()).raise).toEqual([
      crit('health', '直播出现异常'),
    ]);
  });

  it('merges the same code within 120 s into one entry; later or other codes and events of their own make new ones; 30 at most', () => {
    let id = 0;
    const next = () => ++id;
    let list: AlertEntry[] = mergeRecent([], [crit('stalled_local', 'first')], NOW, next);
    list = mergeRecent(list, [crit('stalled_local', 'later')], NOW + s(30), next);
    expect(list).toEqual([{ id: 1, at: NOW + s(30), code: 'stalled_local', level: 'critical', message: 'later', count: 2 }]);
    list = mergeRecent(list, [crit('stalled_local', 'much later')], NOW + s(30) + s(130), next);
    expect(list.map((e) => [e.id, e.count])).toEqual([
      [2, 1],
      [1, 2],
    ]);
    // Events of their own (two unexpected ends 10 s apart): an entry each, the same one once.
    const end = (key: string) => ({ ...crit('ended_unexpectedly'), key });
    list = mergeRecent(list, [end('s1'), end('s2'), end('s1')], NOW + s(200), next);
    list = mergeRecent(list, [end('s2')], NOW + s(210), next);
    expect(list.slice(0, 2).map((e) => [e.key, e.count])).toEqual([
      ['s2', 1],
      ['s1', 1],
    ]);
    for (let i = 0; i < 30; i++) list = mergeRecent(list, [crit(`c${i}`)], NOW + s(1000 + i), next);
    expect(list).toHaveLength(30);
    expect(list[0].code).toBe('c29');
    expect(list[29].code).toBe('c0');
  });

  it('notifies and beeps once per code within 120 s; codes are independent; faults are swallowed', () => {
    let t = NOW;
    const notify = vi.fn(() => {
      throw new Error('refused');
    });
    const sound = vi.fn();
    const n = makeAlertNotifier({ notify, sound, now: () => t });
    const a = { code: 'ws_disconnected', title: 'Tovanne Dari 直播异常', body: 'x' };
    expect(n(a)).toBe(true);
    t += s(30);
    expect(n(a)).toBe(false);
    expect(n({ ...a, code: 'panic' })).toBe(true);
    t += s(100);
    expect(n(a)).toBe(true);
    expect(notify).toHaveBeenCalledTimes(3);
    expect(sound).toHaveBeenCalledTimes(3);
  });
});

describe('system notifications and the beep', () => {
  it('asks the desktop program for permission first and sends when granted', async () => {
    const bridge = fakeBridge({
      notification_permission: () => 'default',
      notification_request_permission: () => 'granted',
      notification_send: () => null,
    });
    await sendSystemNotification({ code: 'c', title: 'Tovanne Dari 直播异常', body: '语音合成连续失败' }, () => bridge);
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ['notification_permission', {}],
      ['notification_request_permission', {}],
      ['notification_send', { title: 'Tovanne Dari 直播异常', body: '语音合成连续失败' }],
    ]);
    const denied = fakeBridge({ notification_permission: () => 'denied', notification_request_permission: () => 'denied' });
    await sendSystemNotification({ code: 'c', title: 't', body: 'b' }, () => denied);
    expect(denied.calls.map((c) => c.name)).toEqual(['notification_permission', 'notification_request_permission']);
    const broken = fakeBridge({});
    await expect(sendSystemNotification({ code: 'c', title: 't', body: 'b' }, () => broken)).resolves.toBeUndefined();
  });

  it('plays two 880 Hz tones 0.28 s apart and closes the context after a second', () => {
    const ramps: [string, number, number][] = [];
    const starts: [number, number][] = [];
    let freq = 0;
    const closed = vi.fn(async () => {});
    const ctx = {
      currentTime: 10,
      destination: {} as AudioNode,
      createOscillator: () =>
        ({
          type: '',
          frequency: {
            set value(v: number) {
              freq = v;
            },
          },
          connect: () => {},
          start: (t: number) => starts.push([t, NaN]),
          stop: (t: number) => (starts[starts.length - 1][1] = t),
        }) as unknown as OscillatorNode,
      createGain: () =>
        ({
          gain: {
            setValueAtTime: (v: number, t: number) => ramps.push(['set', v, t]),
            exponentialRampToValueAtTime: (v: number, t: number) => ramps.push(['ramp', v, t]),
          },
          connect: () => {},
        }) as unknown as GainNode,
      close: closed,
    } satisfies BeepContext;
    let later: [() => void, number] | undefined;
    playAlertBeep(() => ctx, (fn, ms) => (later = [fn, ms]));
    expect(freq).toBe(880);
    expect(starts.map((p) => p.map((t) => Math.round(t * 100) / 100))).toEqual([
      [10, 10.2],
      [10.28, 10.48],
    ]);
    expect(ramps.map(([k, v, t]) => [k, v, Math.round(t * 100) / 100])).toEqual([
      ['set', 0.0001, 10],
      ['ramp', 0.25, 10.02],
      ['ramp', 0.0001, 10.18],
      ['set', 0.0001, 10.28],
      ['ramp', 0.25, 10.3],
      ['ramp', 0.0001, 10.46],
    ]);
    expect(later?.[1]).toBe(1000);
    later?.[0]();
    expect(closed).toHaveBeenCalled();
    expect(() => playAlertBeep(undefined)).not.toThrow();
  });
});
