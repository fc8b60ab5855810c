import { describe, expect, it } from 'vitest';
import { session, summary } from '../testing/records';
import type { Current, Device, RoomDetail, ScriptRule } from '../types';
import { foldConsole, initialConsole, liveView, type ConsoleEvent, type ConsoleFields } from './fold';
import { askAnswered, askFor } from './marked';

const fields = (over: Partial<ConsoleFields> = {}): ConsoleFields => ({ ...initialConsole, ...over });
const room: RoomDetail = { ...summary({ id: 'r1', name: '晚场', hostIds: ['h2', 'h1', 'gone'] }), products: [] };
const fail = (text: string, message = '内容不合规') => ({ text, message });
const asked = askFor('p3', 1_000, 4);
const newer = askFor('p3', 2_000, 4);

describe('foldConsole', () => {
  it.each<[string, Partial<ConsoleFields>, ConsoleEvent, Partial<ConsoleFields>]>([
    // The page for another room: its record afresh, the rest (the pause, a typed line) kept.
    [
      'opened for a room',
      { room, sawLive: true, loadError: 'x', gapMs: 400, insertText: '还在' },
      { type: 'opened' },
      { room: null, sawLive: false, loadError: '', gapMs: 400, insertText: '还在' },
    ],
    ['a failed line comes back into the empty box', { insertText: '  ' }, { type: 'insertFailed', failed: [fail('甲'), fail('乙', '太长')] }, { insertText: '乙', insertFailure: fail('乙', '太长') }],
    ['a failed line leaves what was typed since', { insertText: '新的' }, { type: 'insertFailed', failed: [fail('甲')] }, { insertText: '新的', insertFailure: fail('甲') }],
    [
      'a line taken clears the box, its last failure and the error',
      { insertText: '库存只剩 20 件', insertFailure: fail('甲'), actionError: 'x' },
      { type: 'inserted', failed: [] },
      { insertText: '', insertFailure: null, actionError: '' },
    ],
    [
      'a line taken that had failed already comes back at once',
      { insertText: '库存只剩 20 件', actionError: 'x' },
      { type: 'inserted', failed: [fail('库存只剩 20 件')] },
      { insertText: '库存只剩 20 件', insertFailure: fail('库存只剩 20 件'), actionError: '' },
    ],
    ['a product heard that is the one asked settles the ask', { ask: asked }, { type: 'heard', heard: 'p3', heardAt: 4, liveHere: true, now: 1_500 }, { ask: null }],
    ['another product told behind the focus', { ask: asked }, { type: 'heard', heard: 'p2', heardAt: 5, liveHere: true, now: 1_500 }, { ask: null }],
    ['the room no longer live here drops the ask', { ask: asked }, { type: 'heard', heard: 'p1', heardAt: 4, liveHere: false, now: 1_500 }, { ask: null }],
    ['an ask', {}, { type: 'asked', ask: asked }, { ask: asked }],
    ['the server answered the ask', { ask: asked, actionError: 'x' }, { type: 'focused', ask: asked }, { ask: askAnswered(asked), actionError: '' }],
    ['the server took an older ask', { ask: newer, actionError: 'x' }, { type: 'focused', ask: asked }, { ask: newer, actionError: '' }],
    ['the ask failed', { ask: asked }, { type: 'askDropped', ask: asked }, { ask: null }],
    ['an older ask failed', { ask: newer }, { type: 'askDropped', ask: asked }, { ask: newer }],
    ['the stop asked', {}, { type: 'confirmStop', asked: true }, { confirmStop: true }],
    ['a control went through', { actionError: 'x' }, { type: 'controlled' }, { actionError: '' }],
    ['the room seen live', {}, { type: 'sawLive' }, { sawLive: true }],
  ])('%s', (_name, before, event, want) => {
    const f = fields(before);
    expect(foldConsole(f, event)).toEqual({ ...f, ...want });
  });

  it.each<[string, Partial<ConsoleFields>, ConsoleEvent]>([
    ['no failure', { insertText: 'x' }, { type: 'insertFailed', failed: [] }],
    ['the product before still heard', { ask: asked }, { type: 'heard', heard: 'p1', heardAt: 4, liveHere: true, now: 1_500 }],
    ['another product told before the focus', { ask: asked }, { type: 'heard', heard: 'p2', heardAt: 4, liveHere: true, now: 1_500 }],
    ['nothing asked while live', {}, { type: 'heard', heard: 'p1', heardAt: 4, liveHere: true, now: 1_500 }],
    ['the room seen live again', { sawLive: true }, { type: 'sawLive' }],
  ])('what changes nothing keeps the record (nothing is drawn again): %s', (_name, before, event) => {
    const f = fields(before);
    expect(foldConsole(f, event)).toBe(f);
  });
});

describe('liveView', () => {
  const host = (id: string): ScriptRule => ({
    id,
    name: `主播${id}`,
    template: '',
    enabled: true,
    voice: '',
    ttsPreset: '',
    ttsStyle: '',
    kind: 'seller',
    gender: '',
    age: '',
    category: '',
    group: '',
  });
  const current = (over: Partial<Current> = {}): Current => ({
    state: 'running',
    roomId: 'r1',
    sessionId: 's1',
    productId: 'p2',
    hostId: 'h1',
    paused: false,
    startedAt: 100,
    sentences: 7,
    health: { level: 'ok', code: 'ok', message: '', since: 0 },
    broadcast: null,
    ...over,
  });
  const devices: Device[] = [
    { id: 'v1', name: '虚拟声卡', kind: 'virtual', default: false },
    { id: 'spk', name: '扬声器', kind: 'builtin' as Device['kind'], default: true },
  ];

  it.each<[string, Partial<ConsoleFields>, { outputLabel: string; note: string | null }]>([
    ['the session not known yet', { devices }, { outputLabel: '', note: null }],
    ['the computer on a virtual device', { devices, liveSession: session({ output: 'pc', deviceId: 'v1' }) }, { outputLabel: '电脑 · 虚拟声卡', note: null }],
    ['the computer on the speakers', { devices, liveSession: session({ output: 'pc', deviceId: 'spk' }) }, { outputLabel: '电脑 · 扬声器', note: 'uncapturable' }],
    ['the phone by ear', { devices, liveSession: session({ output: 'phone', deviceId: 'spk' }) }, { outputLabel: '手机 · 扬声器', note: 'near' }],
    ['a device no longer listed', { devices, liveSession: session({ output: 'pc', deviceId: 'gone' }) }, { outputLabel: '电脑 · gone', note: null }],
    ['the system default', { devices, liveSession: session({ output: 'phone', deviceId: '' }) }, { outputLabel: '手机 · 系统默认', note: null }],
  ])('the output: %s', (_name, over, want) => {
    expect(liveView(fields(over), room, current(), '')).toMatchObject(want);
  });

  it.each<[string, Partial<ConsoleFields>, string, string]>([
    ['the product asked for', { ask: asked }, 'p1', 'p3'],
    ['the product heard', {}, 'p1', 'p1'],
    ['the product queued, before anything was heard', {}, '', 'p2'],
  ])('the product marked: %s', (_name, over, heard, want) => {
    expect(liveView(fields(over), room, current(), heard).marked).toBe(want);
  });

  it('the hosts, the pause and the broadcast', () => {
    const v = liveView(fields({ rules: [host('h1'), host('h2')] }), room, current({ paused: true }), '');
    expect(v.currentHost?.id).toBe('h1');
    expect(v.roomHosts.map((h) => h.id)).toEqual(['h2', 'h1']);
    expect(v.paused).toBe(true);
    expect(v.broadcast).toMatchObject({ startedAt: 100, sentences: 7, segment: 1, previousSessionId: '' });
    expect(liveView(fields(), room, current({ hostId: 'gone' }), '').currentHost).toBeUndefined();
  });
});
