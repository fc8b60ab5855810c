import { describe, expect, it } from 'vitest';
import { session, summary } from '../testing/records';
import type { AudioSetup, Current, Device, PreflightCheck, PreflightResult, RoomDetail, ScriptRule } from '../types';
import { foldGoLive, goLiveView, initialGoLive, type GoLiveEvent, type GoLiveFields } from './fold';

const dev = (id: string, kind: Device['kind'], def = false): Device => ({ id, name: `n-${id}`, kind, default: def });
const v1 = dev('v1', 'virtual');
const v2 = dev('v2', 'virtual');
const spk = dev('spk', 'builtin' as Device['kind'], true);
const wired = dev('w', 'wired');
const setup = (virtualDevices: Device[], currentDeviceId = ''): AudioSetup => ({
  platform: 'linux',
  virtualDevices,
  wiredDevices: [],
  currentDeviceId,
  currentDeviceKind: '',
  ok: true,
  micPermission: 'granted',
});
const room = (over: Partial<RoomDetail> = {}): RoomDetail => ({ ...summary({ id: 'r1', name: '早场' }), products: [], ...over });
const host = (id: string, enabled = true): ScriptRule => ({
  id,
  name: `主播${id}`,
  template: '',
  enabled,
  voice: '',
  ttsPreset: '',
  ttsStyle: '',
  kind: 'seller',
  gender: '',
  age: '',
  category: '',
  group: '',
});
const check = (code: string, level: PreflightCheck['level']): PreflightCheck => ({ code, level, message: `${level}-${code}` });
const answer = (checks: PreflightCheck[]): PreflightResult => ({ ok: true, checks, played: false, durationMs: 0 });
const T = 1_700_000_000_000;
const fields = (over: Partial<GoLiveFields> = {}): GoLiveFields => ({ ...initialGoLive('', T), ...over });
const fold = (f: GoLiveFields, ...events: GoLiveEvent[]) => events.reduce(foldGoLive, f);

describe('foldGoLive', () => {
  it.each<[string, Partial<GoLiveFields>, GoLiveEvent, Partial<GoLiveFields>]>([
    ['the room and its hosts', {}, { type: 'room', room: room(), rules: [host('h1')] }, { room: room(), rules: [host('h1')] }],
    ['the room not read', {}, { type: 'roomFailed', message: '网络错误' }, { loadError: '网络错误', room: null }],
    ['the devices', {}, { type: 'audio', devices: [v1], setup: setup([v1]) }, { audio: { devices: [v1], setup: setup([v1]) } }],
    ['the devices not read', {}, { type: 'audioFailed', message: '超时' }, { pageError: '读取音频设备失败:超时', audio: { devices: [], setup: null } }],
    ['a check sent', {}, { type: 'checking' }, { checking: true }],
    [
      'its answer, after a failed one',
      { checking: true, preflightError: 'x' },
      { type: 'checked', answer: answer([check('tts', 'ok')]) },
      { checking: false, preflightError: '', result: answer([check('tts', 'ok')]) },
    ],
    [
      'a check that failed drops the last answer',
      { checking: true, result: answer([]) },
      { type: 'checkFailed', message: '服务没有回应' },
      { checking: false, preflightError: '服务没有回应', result: null },
    ],
    ['the companion confirmed for the chosen virtual device', { pcDeviceId: 'v2', companionConfirmedId: 'v1' }, { type: 'companionConfirmed' }, { companionConfirmedId: 'v2' }],
    ['the voice for every host', {}, { type: 'voice', voice: 'longxiaochun' }, { voiceOverride: 'longxiaochun' }],
    ['the warnings asked', {}, { type: 'warnings', warnings: [check('host', 'warn')] }, { pendingWarnings: [check('host', 'warn')] }],
    ['the armed auto-stop', {}, { type: 'autoStop', at: T + 3_600_000 }, { autoStopAt: T + 3_600_000 }],
    ['the clock', {}, { type: 'tick', now: T + 30_000 }, { now: T + 30_000 }],
  ])('%s', (_name, before, event, want) => {
    const f = fields(before);
    const next = foldGoLive(f, event);
    expect(next).toEqual({ ...f, ...want });
  });

  it.each<[string, Partial<GoLiveFields>, GoLiveEvent]>([
    ['no warnings asked, none again', { pendingWarnings: null }, { type: 'warnings', warnings: null }],
    ['no page error, none again', { pageError: '' }, { type: 'pageError', message: '' }],
    ['the same output', { output: 'phone' }, { type: 'output', output: 'phone' }],
  ])('a change to what is there already keeps the record: %s', (_name, before, event) => {
    const f = fields(before);
    expect(foldGoLive(f, event)).toBe(f);
  });
});

describe('the defaults', () => {
  const voices = [{ id: 'vA', label: '甲' }];
  const read = (storedLast = session({ output: 'pc', deviceId: '' })) =>
    fold(
      fields(),
      { type: 'room', room: room({ lastSession: storedLast }), rules: [] },
      { type: 'audio', devices: [v1, v2, spk, wired], setup: setup([v1, v2], 'v2') },
      { type: 'voices', voices },
    );

  it.each<[string, GoLiveEvent[]]>([
    ['before the room', [{ type: 'audio', devices: [v1], setup: setup([v1]) }, { type: 'voices', voices }]],
    ['before the devices', [{ type: 'room', room: room(), rules: [] }, { type: 'voices', voices }]],
    ['before the voices', [{ type: 'room', room: room(), rules: [] }, { type: 'audio', devices: [v1], setup: setup([v1]) }]],
  ])('wait for everything: %s', (_name, events) => {
    const f = fold(fields(), ...events);
    expect(foldGoLive(f, { type: 'defaults', storedVoice: 'vA' })).toBe(f);
  });

  it.each<[string, string, Partial<GoLiveFields>]>([
    ['with a stored voice still offered', 'vA', { voiceOverride: 'vA' }],
    ['with a stored voice no longer offered', 'gone', { voiceOverride: '' }],
    ['without a stored voice', '', { voiceOverride: '' }],
  ])('choose the devices and the voice once, %s', (_name, stored, want) => {
    const f = foldGoLive(read(), { type: 'defaults', storedVoice: stored });
    expect(f).toMatchObject({ output: 'pc', pcDeviceId: 'v2', phoneDeviceId: 'w', defaultsApplied: true, ...want });
    // A second time changes nothing, whatever the user chose since.
    const chosen = foldGoLive(f, { type: 'pcDevice', id: 'v1' });
    expect(foldGoLive(chosen, { type: 'defaults', storedVoice: 'vA' })).toBe(chosen);
  });

  it('follow the last session to the phone', () => {
    const f = foldGoLive(read(session({ output: 'phone', deviceId: 'spk' })), { type: 'defaults', storedVoice: '' });
    expect(f).toMatchObject({ output: 'phone', phoneDeviceId: 'spk', pcDeviceId: 'v2' });
  });
});

describe('goLiveView', () => {
  const current = (over: Partial<Current> = {}): Current => ({
    state: 'running',
    roomId: 'r1',
    sessionId: 's1',
    productId: '',
    hostId: '',
    paused: false,
    startedAt: 1,
    sentences: 0,
    health: { level: 'ok', code: 'ok', message: '', since: 0 },
    broadcast: null,
    ...over,
  });

  it.each<[string, Current | null, { anyLive: boolean; liveHere: boolean; liveElsewhere: boolean }]>([
    ['nothing read yet', null, { anyLive: false, liveHere: false, liveElsewhere: false }],
    ['idle', current({ state: 'idle' }), { anyLive: false, liveHere: false, liveElsewhere: false }],
    ['this room running', current(), { anyLive: true, liveHere: true, liveElsewhere: false }],
    ['this room preparing', current({ state: 'preparing' }), { anyLive: true, liveHere: true, liveElsewhere: false }],
    ['this room stopping', current({ state: 'stopping' }), { anyLive: false, liveHere: false, liveElsewhere: false }],
    ['another room running', current({ roomId: 'r2' }), { anyLive: true, liveHere: false, liveElsewhere: true }],
  ])('on air: %s', (_name, c, want) => {
    expect(goLiveView(fields(), 'r1', c)).toMatchObject(want);
  });

  it.each<[string, Partial<GoLiveFields>, { selectedDeviceId: string; phoneDeviceNotCapturable: boolean; companionConfirmed: boolean }]>([
    ['the computer, confirmed', { output: 'pc', pcDeviceId: 'v1', phoneDeviceId: 'spk', companionConfirmedId: 'v1' }, { selectedDeviceId: 'v1', phoneDeviceNotCapturable: false, companionConfirmed: true }],
    ['the computer, confirmed for another device', { output: 'pc', pcDeviceId: 'v2', companionConfirmedId: 'v1' }, { selectedDeviceId: 'v2', phoneDeviceNotCapturable: false, companionConfirmed: false }],
    ['the computer, no device', { output: 'pc', pcDeviceId: '', companionConfirmedId: '' }, { selectedDeviceId: '', phoneDeviceNotCapturable: false, companionConfirmed: false }],
    ['the phone on the speakers', { output: 'phone', pcDeviceId: 'v1', phoneDeviceId: 'spk' }, { selectedDeviceId: 'spk', phoneDeviceNotCapturable: true, companionConfirmed: false }],
    ['the phone on a wired output', { output: 'phone', phoneDeviceId: 'w' }, { selectedDeviceId: 'w', phoneDeviceNotCapturable: false, companionConfirmed: false }],
    ['the phone on a virtual device', { output: 'phone', phoneDeviceId: 'v1' }, { selectedDeviceId: 'v1', phoneDeviceNotCapturable: false, companionConfirmed: false }],
    ['the phone on a device gone', { output: 'phone', phoneDeviceId: 'gone' }, { selectedDeviceId: 'gone', phoneDeviceNotCapturable: false, companionConfirmed: false }],
  ])('the device: %s', (_name, over, want) => {
    const f = fields({ audio: { devices: [v1, v2, spk, wired], setup: setup([v1, v2]) }, ...over });
    expect(goLiveView(f, 'r1', null)).toMatchObject(want);
  });

  it('names the room hosts that are on, in the room order; the virtual devices; the hours; the comments check', () => {
    const f = fields({
      room: room({ hostIds: ['h3', 'h1', 'h2', 'gone'] }),
      rules: [host('h1'), host('h2', false), host('h3')],
      audio: { devices: [v1, v2], setup: setup([v1, v2]) },
      maxHours: '4',
      result: answer([check('comments', 'ok'), check('tts', 'ok')]),
    });
    const v = goLiveView(f, 'r1', null);
    expect(v.hosts.map((h) => h.id)).toEqual(['h3', 'h1']);
    expect(v.virtualNames).toBe('n-v1 / n-v2');
    expect(v.hours).toBe(4);
    expect(v.commentsOk).toBe(true);
    expect(goLiveView(fields({ result: answer([check('comments', 'warn')]) }), 'r1', null).commentsOk).toBe(false);
    expect(goLiveView(fields(), 'r1', null)).toMatchObject({ hours: 0, commentsOk: false, hosts: [], list: [], failing: [] });
  });

  it('lists the checks with the page own items and the failing ones apart', () => {
    const f = fields({ output: 'pc', pcDeviceId: 'v1', result: answer([check('tts', 'ok'), check('scripts', 'fail')]) });
    const v = goLiveView(f, 'r1', null);
    expect(v.list.map((c) => `${c.code}:${c.level}`)).toEqual(['tts:ok', 'scripts:fail', 'companion:warn']);
    expect(v.failing.map((c) => c.code)).toEqual(['scripts']);
  });
});
