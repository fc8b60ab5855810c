import { describe, expect, it } from 'vitest';
import type { Current } from '../types';
import { applyEvent, fieldsOf, foldCurrent, initialFields, readHealth, type LiveFields } from './fold';
import { broadcast as made } from '../testing/records';

const broadcast = (over: Parameters<typeof made>[0] = {}) => made({ id: 's0', startedAt: -100, status: 'live', sentences: 10, ...over });

const T = 1_700_000_000_000;
const fields = (over: Partial<LiveFields> = {}): LiveFields => ({ ...initialFields, ...over });
const apply = (f: LiveFields, type: string, payload: unknown, now = T) => applyEvent(f, { type, payload }, now);

const health = { level: 'warn' as const, code: 'tts_failing', message: 'm', since: 5 };
const current = (over: Partial<Current> = {}): Current => ({
  state: 'running',
  roomId: 'room1',
  sessionId: 's1',
  productId: 'p1',
  hostId: 'r1',
  paused: false,
  startedAt: 1,
  sentences: 3,
  health: { level: 'ok', code: 'ok', message: '', since: 0 },
  broadcast: null,
  ...over,
});

describe('applyEvent', () => {
  it('"preparing" after another state clears the broadcast, a second one clears nothing', () => {
    const before = fields({
      state: 'idle',
      errors: [{ at: 1, message: 'x' }],
      errorsAckAt: 4,
      health,
      currentSentence: 's',
      queueSize: 3,
      lastSpokenAt: 9,
    });
    const a = apply(before, 'state', 'preparing');
    expect(a.fields).toMatchObject({
      state: 'preparing',
      errors: [],
      errorsAckAt: 0,
      health: null,
      currentSentence: '',
      queueSize: 0,
      lastSpokenAt: 0,
    });
    expect(a.follow).toMatchObject({ primeNotifications: true, refreshCurrent: true, evaluateAlerts: true });
    const again = fields({ ...before, state: 'preparing' });
    const b = apply(again, 'state', 'preparing');
    expect(b.fields).toMatchObject({ errors: again.errors, health, currentSentence: 's', queueSize: 3, lastSpokenAt: 9 });
    expect(b.follow.primeNotifications).toBe(false);
  });

  it('"running" after "preparing" starts the speech clock; a second "running" leaves it', () => {
    const a = apply(fields({ state: 'preparing' }), 'state', 'running', T);
    expect(a.fields.lastSpokenAt).toBe(T);
    const b = apply(a.fields, 'state', 'running', T + 5000);
    expect(b.fields.lastSpokenAt).toBe(T);
  });

  it.each([
    ['running', 'idle', true],
    ['stopping', 'idle', false],
    ['preparing', 'idle', false],
    ['idle', 'idle', false],
  ])('"%s" then "%s": unexpected end %s', (from, to, ended) => {
    const r = apply(fields({ state: from, currentSentence: 'x', queueSize: 2 }), 'state', to);
    expect(r.follow.endedUnexpectedly).toBe(ended);
    expect(r.fields).toMatchObject({ currentSentence: '', queueSize: 0 });
  });

  it('a sentence with an empty text keeps the sentence but moves the clock', () => {
    const f = fields({ currentSentence: 'old', queueSize: 4, lastSpokenAt: 1 });
    expect(apply(f, 'speaking.sentence', { type: 'sentence.start', text: '', queueSize: 2 }).fields).toMatchObject({
      currentSentence: 'old',
      queueSize: 2,
      lastSpokenAt: T,
    });
    expect(apply(f, 'speaking.sentence', { type: 'sentence.start', text: '新的一句' }).fields).toMatchObject({
      currentSentence: '新的一句',
      queueSize: 4,
    });
  });

  it.each([
    ['a line of a product names it', 'p1', { productId: 'p2' }, 'p2'],
    ['a line of no product keeps the heard one', 'p1', { productId: '' }, 'p1'],
    ['an older server without the field keeps it', 'p1', {}, 'p1'],
  ])('%s', (_name, was, extra, want) => {
    const f = fields({ heardProductId: was, state: 'running' });
    expect(apply(f, 'speaking.sentence', { type: 'sentence.start', text: 'x', queueSize: 1, ...extra }).fields.heardProductId).toBe(want);
  });

  it.each([
    ['a line of a product', 'p1', { productId: 'p2', text: 'x' }, 'p2'],
    ['a line of no product (an answer)', 'p1', { productId: '', text: 'x' }, ''],
    ['an older server without the field', 'p1', { text: 'x' }, ''],
    ['an event without a text', 'p1', { productId: 'p2', text: '' }, 'p1'],
  ])('the product of the clip that started: %s', (_name, was, extra, want) => {
    const f = fields({ sentenceProductId: was, state: 'running' });
    expect(apply(f, 'speaking.sentence', { type: 'sentence.start', queueSize: 1, ...extra }).fields.sentenceProductId).toBe(want);
  });

  it.each([
    ['a new broadcast', 'idle', 'preparing', ''],
    ['the end', 'running', 'idle', ''],
    ['a pause or resume', 'running', 'running', 'p1'],
  ])('the product of the clip after %s', (_name, from, to, want) => {
    expect(apply(fields({ state: from, sentenceProductId: 'p1' }), 'state', to).fields.sentenceProductId).toBe(want);
  });

  it.each([
    ['a new broadcast', 'idle', 'preparing', ''],
    ['the end', 'running', 'idle', ''],
    ['a pause or resume', 'running', 'running', 'p1'],
  ])('the heard product after %s', (_name, from, to, want) => {
    expect(apply(fields({ state: from, heardProductId: 'p1' }), 'state', to).fields.heardProductId).toBe(want);
  });

  // Where a line stands among the "state" events told: the console tells a line that began
  // before a focus from one after it by this, not by when the focus's answer came.
  it.each<[string, string, unknown, { statesTold: number; heardAtState: number }]>([
    ['a "state" (a new broadcast too) counts on', 'state', 'preparing', { statesTold: 4, heardAtState: 2 }],
    ['a "state" that changes nothing counts on', 'state', 'running', { statesTold: 4, heardAtState: 2 }],
    ['a line of a product takes the count it came at', 'speaking.sentence', { type: 'sentence.start', text: 'x', productId: 'p2' }, { statesTold: 3, heardAtState: 3 }],
    ['a line of no product leaves the heard one\'s', 'speaking.sentence', { type: 'sentence.start', text: 'x', productId: '' }, { statesTold: 3, heardAtState: 2 }],
  ])('the place in the socket\'s order: %s', (_name, type, payload, want) => {
    const f = fields({ state: 'running', statesTold: 3, heardAtState: 2 });
    expect(apply(f, type, payload).fields).toMatchObject(want);
  });

  it('"queue" events stay out of the log; only "sentence.end" moves the clock', () => {
    const f = fields({ queueSize: 2, lastSpokenAt: 1 });
    const start = apply(f, 'queue', { type: 'sentence.start', text: 'a', queueSize: 2 });
    expect(start.fields.lastSpokenAt).toBe(1);
    expect(start.fields.queueSize).toBe(2);
    expect(start.fields.log).toEqual([]);
    expect(apply(f, 'queue', { type: 'sentence.end', text: 'a', queueSize: 1 }).fields).toMatchObject({
      lastSpokenAt: T,
      queueSize: 1,
    });
  });

  it('the record\'s entries stay out of the log (the console shows them as its timeline)', () => {
    const r = apply(fields(), 'record', { sessionId: 's1', entry: { seq: 2, at: 1, endAt: 0, kind: 'pause', detail: {} } });
    expect(r.fields.log).toEqual([]);
  });

  it('an inserted line\'s failure stays out of the log (its "error" is there)', () => {
    const r = apply(fields(), 'insert.failed', { insertId: 'ins-1', reason: '互动回复TTS失败: 500' });
    expect(r.fields.log).toEqual([]);
    expect(r.fields.errors).toEqual([]);
  });

  it.each([
    [{ level: 'info', code: 'x' }, null],
    ['critical', null],
    [null, null],
    [{ level: 'critical' }, { level: 'critical', code: '', message: '', since: 0 }],
    [{ level: 'warn', code: 5, message: 'm', since: 'x' }, { level: 'warn', code: '', message: 'm', since: 0 }],
  ])('reads the health %j', (payload, want) => {
    expect(readHealth(payload)).toEqual(want);
    expect(apply(fields({ health }), 'health', payload).fields.health).toEqual(want);
  });

  it('keeps the stored health object when an equal one arrives', () => {
    const f = fields({ health });
    expect(apply(f, 'health', { ...health }).fields.health).toBe(health);
  });

  it('the 51st error drops the first; the 201st log line drops the first', () => {
    let f = fields();
    for (let i = 1; i <= 51; i++) f = apply(f, 'error', `错误 ${i}`, T + i).fields;
    expect(f.errors).toHaveLength(50);
    expect(f.errors[0]).toEqual({ at: T + 2, message: '错误 2' });
    expect(f.errors[49]).toEqual({ at: T + 51, message: '错误 51' });
    for (let i = 52; i <= 201; i++) f = apply(f, 'log', `line ${i}`).fields;
    expect(f.log).toHaveLength(200);
    expect(f.log[0]).toMatch(/\[error\] 错误 2$/);
    expect(f.log[199]).toMatch(/^\d\d:\d\d:\d\d \[log\] line 201$/);
  });

  it.each([
    ['log', '已到设定的最长直播时长,自动下播', '[log] 已到设定的最长直播时长,自动下播'],
    ['comment', { user: '<b>小王</b>', text: '多少钱' }, '[comment] {"user":"<b>小王</b>","text":"多少钱"}'],
    ['live.product', { roomId: 'r', productId: 'p' }, '[live.product] {"roomId":"r","productId":"p"}'],
    ['mystery', 42, '[mystery] 42'],
  ])('logs a "%s" event with its payload as text', (type, payload, tail) => {
    const r = apply(fields(), type, payload);
    expect(r.fields.log[0].endsWith(tail)).toBe(true);
    expect(r.fields.state).toBe('idle');
  });

  it('hands script progress to its listeners and asks for the snapshot on product and session events', () => {
    const p = { roomId: 'r', productId: 'p', done: 1, total: 2, error: '' };
    expect(apply(fields(), 'script.progress', p).follow.scriptProgress).toEqual({ payload: p });
    expect(apply(fields(), 'live.product', {}).follow.refreshCurrent).toBe(true);
    expect(apply(fields(), 'session.updated', {}).follow.refreshCurrent).toBe(true);
    expect(apply(fields(), 'error', 'x').follow.refreshCurrent).toBe(false);
    expect(apply(fields(), 'comment', { user: 'a', text: 'b', status: 'replied' }).follow.refreshAnchor).toBe(true);
    expect(apply(fields(), 'live.product', {}).follow.refreshAnchor).toBe(false);
  });
});

describe('foldCurrent', () => {
  it('keeps the stored snapshot when the answer equals it', () => {
    const c = current();
    const f = foldCurrent(fields({ current: c, state: 'running', lastSpokenAt: 7 }), { ...c, health: { ...c.health } }, T);
    expect(f.current).toBe(c);
    expect(f.lastSpokenAt).toBe(7);
  });

  // The console's clock and count read the broadcast: a snapshot whose broadcast changed (a
  // resume's link read, another segment's sentences) is a new one, an equal one is not.
  it.each([
    ['the same broadcast', true, broadcast({ sessionIds: ['s0', 's1'], resumes: 1 })],
    ['its first start read at last', false, broadcast({ sessionIds: ['s0', 's1'], resumes: 1, startedAt: 0 })],
    ['more sentences', false, broadcast({ sessionIds: ['s0', 's1'], resumes: 1, sentences: 12 })],
    ['another segment', false, broadcast({ sessionIds: ['s0', 's1', 's2'], resumes: 2 })],
    ['none', false, null],
  ])('a snapshot with %s keeps the stored one: %s', (_, kept, b) => {
    const c = current({ broadcast: broadcast({ sessionIds: ['s0', 's1'], resumes: 1 }) });
    expect(foldCurrent(fields({ current: c, state: 'running' }), { ...c, broadcast: b }, T).current === c).toBe(kept);
  });

  it.each([
    ['the state becomes running', fields({ state: 'idle', lastSpokenAt: 7 }), current(), T],
    ['the clock was never set', fields({ state: 'running', lastSpokenAt: 0, current: current() }), current(), T],
    ['a pause ended', fields({ state: 'running', lastSpokenAt: 7, current: current({ paused: true }) }), current(), T],
    ['still paused', fields({ state: 'running', lastSpokenAt: 7, current: current({ paused: true }) }), current({ paused: true }), 7],
    ['nothing new', fields({ state: 'running', lastSpokenAt: 7, current: current() }), current({ sentences: 9 }), 7],
  ])('moves the speech clock when %s', (_, before, answer, want) => {
    expect(foldCurrent(before, answer, T).lastSpokenAt).toBe(want);
  });

  it('an idle snapshot clears the sentence and the queue and takes its health', () => {
    const f = foldCurrent(
      fields({ state: 'running', currentSentence: 'x', queueSize: 3 }),
      { state: 'idle', health: { level: 'ok', code: 'ok', message: '', since: 0 } } as Current,
      T,
    );
    expect(f).toMatchObject({ state: 'idle', currentSentence: '', queueSize: 0, health: { level: 'ok' } });
  });
});

describe('fieldsOf', () => {
  it('keeps the folded fields of a larger state, and only those', () => {
    const f = fields({ state: 'running', currentSentence: 's', heardProductId: 'p1' });
    expect(fieldsOf({ ...f, connected: true, anchor: null } as LiveFields)).toEqual(f);
    expect(Object.keys(fieldsOf(f)).sort()).toEqual(Object.keys(initialFields).sort());
  });
});
