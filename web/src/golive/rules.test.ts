import { describe, expect, it } from 'vitest';
import type { AudioSetup, Device, PreflightCheck, PreflightResult } from '../types';
import {
  autoStopText,
  canStart,
  companionWarning,
  deviceDefaults,
  displayList,
  startBody,
  stopHint,
  testFailureText,
  timeText,
  warningsToConfirm,
} from './rules';

const dev = (id: string, kind: Device['kind'], def = false): Device => ({ id, name: `n-${id}`, kind, default: def });
const setupOf = (virtualDevices: Device[], currentDeviceId = ''): AudioSetup => ({
  platform: 'linux',
  virtualDevices,
  wiredDevices: [],
  currentDeviceId,
  currentDeviceKind: '',
  ok: true,
  micPermission: 'granted',
});
const result = (checks: PreflightCheck[]): PreflightResult => ({ ok: true, checks, played: false, durationMs: 0 });
const ok = (code: string): PreflightCheck => ({ code, level: 'ok', message: code });
const warn = (code: string): PreflightCheck => ({ code, level: 'warn', message: `w-${code}` });
const fail = (code: string): PreflightCheck => ({ code, level: 'fail', message: `f-${code}` });

describe('device defaults', () => {
  const v1 = dev('v1', 'virtual');
  const v2 = dev('v2', 'virtual');
  const spk = dev('spk', 'builtin' as Device['kind'], true);
  const other = dev('o', 'other' as Device['kind']);
  const wired = dev('w', 'wired');
  it.each([
    ['setup current virtual wins', [v1, v2, spk], setupOf([v1, v2], 'v2'), null, { output: 'pc', pcDeviceId: 'v2', phoneDeviceId: 'spk' }],
    ['first virtual, wired for phone', [v1, wired, spk], setupOf([v1]), null, { output: 'pc', pcDeviceId: 'v1', phoneDeviceId: 'w' }],
    ['no virtual: first non-virtual', [other, spk], setupOf([]), null, { output: 'pc', pcDeviceId: '', phoneDeviceId: 'spk' }],
    ['only virtual: first device', [v1], setupOf([v1]), null, { output: 'pc', pcDeviceId: 'v1', phoneDeviceId: 'v1' }],
    ['last phone session on a present device', [v1, other, spk], setupOf([v1]), { output: 'phone', deviceId: 'o' }, { output: 'phone', pcDeviceId: 'v1', phoneDeviceId: 'o' }],
    ['last phone session on a gone device', [v1, spk], setupOf([v1]), { output: 'phone', deviceId: 'gone' }, { output: 'pc', pcDeviceId: 'v1', phoneDeviceId: 'spk' }],
    ['last pc session on the second virtual', [v1, v2], setupOf([v1, v2], 'v1'), { output: 'pc', deviceId: 'v2' }, { output: 'pc', pcDeviceId: 'v2', phoneDeviceId: 'v1' }],
    ['no devices at all', [], null, null, { output: 'pc', pcDeviceId: '', phoneDeviceId: '' }],
  ] as const)('%s', (_n, devices, setup, last, want) => {
    expect(deviceDefaults(devices as readonly Device[], setup, last as never)).toEqual(want);
  });
});

describe('display list and start', () => {
  const base = { roomId: 'r 1', preflightError: '', output: 'phone' as const, selectedDeviceId: 'd', companionConfirmed: false };
  it('adds fix-it links only to items that are not ok', () => {
    const list = displayList({ ...base, result: result([ok('products'), fail('scripts'), warn('host'), warn('device')]) });
    expect(list.map((c) => c.link?.text ?? '')).toEqual(['', '去生成话术', '去选主播', '接入向导']);
    expect(list[1].link?.to).toBe('/rooms/r%201/edit/scripts');
  });
  it('a failed request appends the preflight failure and blocks the start', () => {
    const list = displayList({ ...base, result: null, preflightError: 'boom' });
    expect(list).toEqual([{ code: 'preflight', level: 'fail', message: '开播检查没有完成:boom' }]);
    expect(canStart({ roomLoaded: true, defaultsApplied: true, anyLive: false, starting: false, checking: false, list })).toBe(false);
  });
  it('no device chosen replaces the device item; pc without confirmation adds the companion warning', () => {
    const none = displayList({ ...base, selectedDeviceId: '', result: result([ok('login'), warn('device'), ok('tts')]) });
    expect(none.map((c) => `${c.code}:${c.level}`)).toEqual(['login:ok', 'device:fail', 'tts:ok']);
    expect(none[1].message).toBe('还没有选择输出设备');
    const pc = displayList({ ...base, output: 'pc', result: result([ok('device')]) });
    expect(pc.at(-1)).toEqual({ code: 'companion', level: 'warn', message: companionWarning });
    expect(displayList({ ...base, output: 'pc', companionConfirmed: true, result: result([ok('device')]) })).toHaveLength(1);
  });
  const go = { roomLoaded: true, defaultsApplied: true, anyLive: false, starting: false, checking: false };
  it.each([
    ['warnings only', go, [warn('credits')], true],
    ['a failure', go, [warn('credits'), fail('tts')], false],
    ['empty list', go, [], false],
    ['another room live', { ...go, anyLive: true }, [ok('x')], false],
    ['checking', { ...go, checking: true }, [ok('x')], false],
    ['before defaults', { ...go, defaultsApplied: false }, [ok('x')], false],
  ] as const)('canStart: %s', (_n, s, list, want) => {
    expect(canStart({ ...s, list: list as readonly PreflightCheck[] })).toBe(want);
  });
  it('warnings to confirm leave out comments and add the companion warning for pc', () => {
    const checks = [warn('credits'), warn('comments'), warn('device'), ok('tts')];
    expect(warningsToConfirm(checks, 'phone', false).map((c) => c.code)).toEqual(['credits', 'device']);
    expect(warningsToConfirm(checks, 'pc', false).map((c) => c.code)).toEqual(['credits', 'device', 'companion']);
    expect(warningsToConfirm([warn('comments')], 'pc', true)).toEqual([]);
  });
  it('the start body carries the voice and maxHours only when set', () => {
    expect(startBody('pc', 'v', '', 0)).toEqual({ output: 'pc', deviceId: 'v' });
    expect(startBody('phone', 'd', 'x', 12)).toEqual({ output: 'phone', deviceId: 'd', voice: 'x', maxHours: 12 });
  });
  it('a test sentence that did not play names the speech or device failure', () => {
    expect(testFailureText([fail('login'), fail('device'), fail('tts')])).toBe('试播没有播出:f-device');
    expect(testFailureText([warn('tts')])).toBe('试播没有播出:w-tts');
    expect(testFailureText([])).toBe('试播没有播出:原因未知,请重新检查');
  });
});

describe('time texts', () => {
  const at = (y: number, m: number, d: number, h: number, min: number) => new Date(y, m - 1, d, h, min).getTime();
  it.each([
    ['same day', at(2026, 12, 15, 23, 5), at(2026, 12, 15, 8, 0), '今天 23:05'],
    ['next day', at(2026, 12, 16, 0, 30), at(2026, 12, 15, 20, 0), '明天 00:30'],
    ['two days on, across the year', at(2027, 1, 1, 9, 7), at(2026, 12, 30, 22, 0), '01-01 09:07'],
    ['the day before', at(2026, 12, 14, 9, 7), at(2026, 12, 15, 9, 0), '12-14 09:07'],
  ])('%s', (_n, t, n, want) => {
    expect(timeText(t, n)).toBe(want);
  });
  it('the stop hint and the armed auto-stop', () => {
    const now = at(2026, 12, 15, 20, 0);
    expect(stopHint(12, now)).toBe('预计明天 08:00 自动下播(从开始播报起算),关掉本页面也会按时停。');
    expect(stopHint(0, now)).toBe('不限时:一直播到你手动关闭直播。');
    expect(autoStopText(at(2026, 12, 15, 22, 0), now)).toBe('本场将在今天 22:00 自动下播。');
    expect(autoStopText(0, now)).toBe('本场没有设置最长直播时长,需要手动关闭直播。');
  });
});
