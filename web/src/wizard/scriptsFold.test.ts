import { describe, expect, it } from 'vitest';
import type { RoomProductView, RoomScriptLine } from '../types';
import { foldScripts, initialScripts, scriptPollMs, scriptsView, type ScriptsEvent, type ScriptsFields } from './scriptsFold';

const line = (id: string, text = `句${id}`): RoomScriptLine => ({ id, type: '卖点', text }) as RoomScriptLine;
const fields = (over: Partial<ScriptsFields> = {}): ScriptsFields => ({ ...initialScripts('a', 'standard'), ...over });
const fold = (f: ScriptsFields, e: ScriptsEvent) => foldScripts(f, e);
const T = 1_700_000_000_000;

describe('foldScripts: writing', () => {
  it.each<[string, Partial<ScriptsFields>, ScriptsEvent, Partial<ScriptsFields>]>([
    [
      'asked: the products are written, their reasons go, their lines are noted',
      { scripts: { a: [line('1'), line('2')] }, reasons: { a: '旧', b: '旧', c: '留' }, status: { c: 'failed' } },
      { type: 'asked', ids: ['a', 'b'] },
      { status: { a: 'generating', b: 'generating', c: 'failed' }, reasons: { c: '留' }, signatures: { a: '1,2', b: '' } },
    ],
    [
      'refused while the room writes: to ask again, still written',
      { status: { a: 'generating' }, waiting: ['x'] },
      { type: 'askFailed', ids: ['a'], message: '已有生成任务', refused: true },
      { status: { a: 'generating' }, waiting: ['x', 'a'] },
    ],
    [
      'failed: the products failed with the reason, and the error shown',
      { status: { a: 'generating', b: 'generating' } },
      { type: 'askFailed', ids: ['a', 'b'], message: '额度不足', refused: false },
      { status: { a: 'failed', b: 'failed' }, reasons: { a: '额度不足', b: '额度不足' }, error: '额度不足' },
    ],
    ['a product written', { status: { a: 'generating', b: 'generating' } }, { type: 'progress', productId: 'a', error: '', ended: false, now: T }, { status: { b: 'generating' }, lastProgress: T }],
    [
      'a product whose writing failed',
      { status: { a: 'generating' } },
      { type: 'progress', productId: 'a', error: '模型超时', ended: false, now: T },
      { status: { a: 'failed' }, reasons: { a: '模型超时' }, lastProgress: T },
    ],
    ['the newest read', {}, { type: 'read', scripts: { a: [line('1')] } }, { scripts: { a: [line('1')] } }],
  ])('%s', (_name, before, event, want) => {
    const f = fields(before);
    const out = fold(f, event);
    expect(out.fields).toEqual({ ...f, ...want });
    expect(out.follow.ask).toBeNull();
  });

  it.each<[string, Partial<ScriptsFields>, ScriptsEvent, string[] | null, Partial<ScriptsFields>]>([
    // The job's last product: those refused meanwhile and still waiting are asked for again,
    // seeing what this event changed (the product it wrote is not asked for again).
    [
      'the job ended: the waiting ones asked again, once each',
      { status: { a: 'generating', b: 'generating', c: 'generating' }, waiting: ['b', 'a', 'b', 'c'] },
      { type: 'progress', productId: 'a', error: '', ended: true, now: T },
      ['b', 'c'],
      { waiting: [], status: { b: 'generating', c: 'generating' } },
    ],
    [
      'the job ended: a waiting one that failed since is not asked again',
      { status: { b: 'failed', c: 'generating' }, waiting: ['b', 'c'] },
      { type: 'progress', productId: 'x', error: '', ended: true, now: T },
      ['c'],
      { waiting: [] },
    ],
    ['the job ended with nothing waiting', { status: { a: 'generating' } }, { type: 'progress', productId: 'a', error: '', ended: true, now: T }, null, { status: {} }],
    [
      'a poll soon after progress settles the products with new lines, asks nothing',
      { status: { a: 'generating', b: 'generating' }, signatures: { a: '1', b: '' }, lastProgress: T, waiting: ['b'] },
      { type: 'polled', scripts: { a: [line('1')], b: [line('7')] }, now: T + scriptPollMs - 1 },
      null,
      { status: { a: 'generating' }, scripts: { a: [line('1')], b: [line('7')] } },
    ],
    [
      'a poll after a silent while: a job end went unseen, the waiting ones asked again',
      { status: { a: 'generating', b: 'generating' }, signatures: { a: '1', b: '' }, lastProgress: T, waiting: ['a', 'b'] },
      { type: 'polled', scripts: { a: [line('1')], b: [line('7')] }, now: T + scriptPollMs },
      ['a'],
      { status: { a: 'generating' }, waiting: [], scripts: { a: [line('1')], b: [line('7')] } },
    ],
  ])('%s', (_name, before, event, ask, want) => {
    const f = fields(before);
    const out = fold(f, event);
    expect(out.follow.ask).toEqual(ask);
    expect(out.fields).toMatchObject(want);
  });

  it('events that come together each see the changes of the ones before', () => {
    // A product written, then the job's last one, before the step draws again.
    let f = fields({ status: { a: 'generating', b: 'generating' }, waiting: ['a'] });
    f = fold(f, { type: 'progress', productId: 'b', error: '', ended: false, now: T }).fields;
    const last = fold(f, { type: 'progress', productId: 'c', error: '', ended: true, now: T + 1 });
    expect(last.follow.ask).toEqual(['a']);
    expect(last.fields.status).toEqual({ a: 'generating' });
  });
});

describe('foldScripts: editing', () => {
  const stored = { a: [line('1', '第一句'), line('2', '第二句')], b: [line('3', '乙')] };
  const lines = (...texts: string[]) => texts.map((text) => ({ type: '卖点', text }));
  it.each<[string, Partial<ScriptsFields>, ScriptsEvent, Partial<ScriptsFields>]>([
    ['a line added to the stored ones, in its field', {}, { type: 'addLine', productId: 'a' }, { drafts: { a: [...lines('第一句', '第二句'), { type: '卖点', text: '' }] }, editing: 2 }],
    ['a line opened for editing', {}, { type: 'editLine', productId: 'a', index: 1 }, { drafts: { a: lines('第一句', '第二句') }, editing: 1 }],
    ['a line typed', { drafts: { a: lines('第一句', '第二句') }, editing: 1 }, { type: 'lineText', productId: 'a', index: 1, text: '改了' }, { drafts: { a: lines('第一句', '改了') }, editing: 1 }],
    ['a line deleted', { editing: 1 }, { type: 'deleteLine', productId: 'a', index: 0 }, { drafts: { a: lines('第二句') }, editing: null }],
    ['the draft given up', { drafts: { a: lines('x'), b: lines('y') }, editing: 0 }, { type: 'discard', productId: 'a' }, { drafts: { b: lines('y') }, editing: null }],
    ['another product shown', { editing: 1 }, { type: 'select', productId: 'b' }, { selected: 'b', editing: null }],
    ['a draft saved', { drafts: { a: lines('x'), b: lines('y') } }, { type: 'saved', productId: 'a', lines: [line('9', 'x')] }, { drafts: { b: lines('y') }, scripts: { ...stored, a: [line('9', 'x')] } }],
    ['the shown draft saved', { editing: 0, error: '旧' }, { type: 'savedShown' }, { editing: null, error: '' }],
    ['a line playing', {}, { type: 'playing', at: { productId: 'a', index: 1 } }, { playing: { productId: 'a', index: 1 } }],
  ])('%s', (_name, before, event, want) => {
    const f = fields({ scripts: stored, ...before });
    expect(fold(f, event).fields).toEqual({ ...f, ...want });
  });

  it('a save before the first read keeps the saved lines', () => {
    const out = fold(fields(), { type: 'saved', productId: 'a', lines: [line('1')] });
    expect(out.fields.scripts).toEqual({ a: [line('1')] });
  });
});

describe('scriptsView', () => {
  const product = (id: string): RoomProductView => ({ id, title: `商品${id}`, sellingPoints: '', price: '', notes: '', image: '', isFocus: false });
  const products = [product('a'), product('b')];
  const done = { a: [line('1')], b: [line('2'), line('3')] };

  it.each<[string, Partial<ScriptsFields>, { done: number; lines: number; busy: boolean; canGoOn: boolean; changed: string[]; shownChanged: boolean }]>([
    ['nothing read yet', {}, { done: 0, lines: 0, busy: false, canGoOn: false, changed: [], shownChanged: false }],
    ['every product written', { scripts: done }, { done: 2, lines: 3, busy: false, canGoOn: true, changed: [], shownChanged: false }],
    ['one still written', { scripts: done, status: { b: 'generating' } }, { done: 2, lines: 3, busy: true, canGoOn: false, changed: [], shownChanged: false }],
    ['one failed', { scripts: { a: [line('1')] }, status: { b: 'failed' } }, { done: 1, lines: 1, busy: false, canGoOn: false, changed: [], shownChanged: false }],
    // A draft opened but unchanged is no unsaved edit, yet the step waits for it to be saved or given up.
    ['a draft as stored', { scripts: done, drafts: { a: [{ type: '卖点', text: '句1' }] } }, { done: 2, lines: 3, busy: false, canGoOn: false, changed: [], shownChanged: false }],
    ['the shown product edited', { scripts: done, drafts: { a: [] } }, { done: 2, lines: 3, busy: false, canGoOn: false, changed: ['a'], shownChanged: true }],
    ['another product edited', { scripts: done, drafts: { b: [] } }, { done: 2, lines: 3, busy: false, canGoOn: false, changed: ['b'], shownChanged: false }],
  ])('%s', (_name, over, want) => {
    const v = scriptsView(fields(over), products);
    expect({ done: v.summary.done, lines: v.summary.lines, busy: v.busy, canGoOn: v.canGoOn, changed: [...v.changed], shownChanged: v.shownChanged }).toEqual(want);
  });

  it('shows the selected product, the first when it is gone, with its draft or its stored lines', () => {
    expect(scriptsView(fields({ selected: 'b', scripts: done }), products)).toMatchObject({ current: { id: 'b' }, lines: [{ text: '句2' }, { text: '句3' }] });
    expect(scriptsView(fields({ selected: 'gone', scripts: done, drafts: { a: [{ type: '卖点', text: '新' }] } }), products)).toMatchObject({
      current: { id: 'a' },
      lines: [{ text: '新' }],
    });
    expect(scriptsView(fields(), [])).toMatchObject({ current: undefined, lines: [], canGoOn: false });
  });
});
