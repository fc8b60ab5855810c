import { describe, expect, it } from 'vitest';
import type { Product, RoomDetail, RoomScriptLine } from '../types';
import {
  alreadyRunning,
  backSaveText,
  wizardCreating,
  wizardTitle,
  basicFormOf,
  basicRecord,
  chooseHost,
  cleanDraft,
  finishText,
  hostPersonaLine,
  initialSource,
  lineStatusText,
  loopMinutes,
  movePicked,
  positionBadge,
  productsPayload,
  progressText,
  readScriptLength,
  roomRecordOf,
  settledByPoll,
  askAgain,
  jobEnded,
  shownProducts,
  stepOf,
  toggleFocus,
} from './rules';

const detail: RoomDetail = {
  id: 'r1',
  name: '晚场',
  category: '其他',
  douyinAccount: 'shop1',
  plannedAt: 1700000000000,
  theme: '满减',
  loopMode: 'focus',
  hostIds: ['h2', 'h1'],
  createdAt: 10,
  updatedAt: 20,
  displayStatus: 'draft',
  productCount: 1,
  lineCount: 3,
  cover: 'x.png',
  sessionCount: 0,
  lastSession: null,
  broadcastCount: 0,
  resumeCount: 0,
  lastBroadcast: null,
  products: [],
};

const product = (id: string, title = id, sellingPoints = ''): Product => ({ id, title, sellingPoints, price: '', notes: '', image: '' });
const line = (id: string): RoomScriptLine => ({ id, productId: 'p', position: 0, type: '卖点', text: id });

describe('the room record of an update', () => {
  it('takes exactly the record fields, the hosts as a list', () => {
    expect(roomRecordOf(detail)).toEqual({
      id: 'r1',
      name: '晚场',
      category: '其他',
      douyinAccount: 'shop1',
      plannedAt: 1700000000000,
      theme: '满减',
      loopMode: 'focus',
      hostIds: ['h2', 'h1'],
      createdAt: 10,
      updatedAt: 20,
    });
    expect(roomRecordOf({ ...detail, hostIds: null as unknown as string[] }).hostIds).toEqual([]);
  });

  it('lays the basic form over it with the name trimmed, and keeps what the form does not show', () => {
    const form = { ...basicFormOf(detail), name: '  秋冬专场 ', theme: '' };
    expect(basicRecord(form, detail)).toEqual({ ...roomRecordOf(detail), name: '秋冬专场', theme: '' });
    expect(basicRecord({ ...basicFormOf(null), name: ' a ' }, null)).toMatchObject({ name: 'a', loopMode: 'sequence', hostIds: [], plannedAt: 0 });
  });
});

describe('the steps', () => {
  it.each([
    ['basic', 'basic'],
    ['products', 'products'],
    ['scripts', 'scripts'],
    ['host', 'host'],
    ['done', 'basic'],
    [undefined, 'basic'],
  ])('step %s shows %s', (step, shown) => expect(stepOf(step)).toBe(shown));

  it('opens on the free products only when there are products and none from the cart', () => {
    expect(initialSource([])).toBe('buyin');
    expect(initialSource([product('p-1')])).toBe('free');
    expect(initialSource([product('p-1'), product('buyin-2')])).toBe('buyin');
  });

  it('filters the pool by source and by title and selling points', () => {
    const all = [product('buyin-1', '保温杯', '十二小时'), product('p-2', '帆布包', 'Big'), product('buyin-3', '毛毯')];
    expect(shownProducts(all, 'buyin', '').map((p) => p.id)).toEqual(['buyin-1', 'buyin-3']);
    expect(shownProducts(all, 'buyin', ' 小时 ').map((p) => p.id)).toEqual(['buyin-1']);
    expect(shownProducts(all, 'free', 'big').map((p) => p.id)).toEqual(['p-2']);
    expect(shownProducts(all, 'free', '杯')).toEqual([]);
  });

  it('keeps at most one focus product and sends focus only in focus mode', () => {
    let sel = [product('a'), product('b'), product('c')].map((p) => ({ product: p, isFocus: false }));
    sel = toggleFocus(sel, 1);
    sel = toggleFocus(sel, 2);
    expect(sel.map((e) => e.isFocus)).toEqual([false, false, true]);
    expect(toggleFocus(sel, 2).map((e) => e.isFocus)).toEqual([false, false, false]);
    sel = movePicked(sel, 2, -1);
    expect(movePicked(sel, 0, -1)).toBe(sel);
    expect(productsPayload(sel, 'focus')).toEqual([
      { productId: 'a', isFocus: false },
      { productId: 'c', isFocus: true },
      { productId: 'b', isFocus: false },
    ]);
    expect(productsPayload(sel, 'sequence').some((e) => e.isFocus)).toBe(false);
  });
});

describe('the scripts step', () => {
  it.each([
    ['generating', 5, '生成中'],
    ['failed', 5, '失败'],
    [undefined, 3, '已生成 3 句'],
    [undefined, 0, '待生成'],
  ] as const)('status %s with %i lines reads %s', (status, n, text) => expect(lineStatusText(status, n)).toBe(text));

  it('writes the progress line', () => {
    expect(progressText(1, 3, 8)).toBe('已生成 1 / 3 个商品 · 共 8 句');
  });

  it.each([
    ['409 Conflict', true],
    ['这个直播间正在生成话术', true],
    ['4090 errors', false],
    ['直播间还没有商品', false],
    ['HTTP 409', false],
  ])('"%s" counts as already running: %s', (message, running) => expect(alreadyRunning(message)).toBe(running));

  it('reads the remembered length, anything else as standard', () => {
    const store = (v: string | null) => ({ getItem: () => v });
    expect(readScriptLength(store('long'), 'r')).toBe('long');
    expect(readScriptLength(store('huge'), 'r')).toBe('standard');
    expect(readScriptLength(store(null), 'r')).toBe('standard');
    expect(readScriptLength({ getItem: () => { throw new Error('denied'); } }, 'r')).toBe('standard');
  });

  it('saves trimmed lines without the empty ones', () => {
    expect(cleanDraft([{ type: '卖点', text: ' 好 ' }, { type: '卖点', text: '  ' }])).toEqual([{ type: '卖点', text: '好' }]);
  });

  it('lets a poll settle only generating products with new lines', () => {
    const status = { a: 'generating', b: 'generating', c: 'failed', d: 'generating' } as const;
    const sigs = { a: 'l1', b: 'l2', c: '', d: '' };
    const scripts = { a: [line('l1')], b: [line('l9')], c: [line('l3')], d: [] };
    expect(settledByPoll(status, sigs, scripts)).toEqual(['b']);
  });

  it.each([
    [['a', 'b', 'c', 'a'], { a: 'generating', b: 'failed', c: 'generating' }, ['a', 'c']],
    [['a'], {}, []],
    [[], { a: 'generating' }, []],
  ] as const)('asks again for %j of %j: %j', (waiting, status, again) => {
    expect(askAgain(waiting, status)).toEqual(again);
  });

  it.each([
    [{ done: 3, total: 3 }, true],
    [{ done: 2, total: 3 }, false],
    [{ done: 0, total: 0 }, false],
    [{ done: '3', total: 3 }, false],
  ])('a progress of %j ends the job: %s', (p, ended) => {
    expect(jobEnded(p)).toBe(ended);
  });
});

describe('the host step and the done page', () => {
  it('chooses hosts one at a time or in turn', () => {
    expect(chooseHost(['a'], 'a', false)).toEqual(['a']);
    expect(chooseHost(['a', 'b'], 'c', false)).toEqual(['c']);
    expect(chooseHost(['a', 'b'], 'a', true)).toEqual(['b']);
    expect(chooseHost(['a'], 'c', true)).toEqual(['a', 'c']);
    expect([positionBadge(['a', 'b'], 'a'), positionBadge(['a', 'b'], 'b'), positionBadge(['a'], 'z')]).toEqual(['主讲', '第 2 位', '']);
  });

  it.each([
    [{ kind: 'expert', gender: 'male', age: 'middle', category: '数码家电' }, '专业讲解 · 男 · 中年 · 数码家电'],
    [{ kind: 'seller', gender: '', age: 'x', category: '' }, '带货达人'],
    [{ kind: 'gone', gender: '', age: '', category: '其他' }, '其他'],
  ])('describes %j under its card as %j', (h, want) => expect(hostPersonaLine(h)).toBe(want));

  it.each([
    [0, 1],
    [8, 1],
    [9, 2],
    [15, 3],
    [25, 4],
  ])('%i lines take about %i minutes', (lines, minutes) => expect(loopMinutes(lines)).toBe(minutes));

  it.each([
    ['draft', '创建直播间'],
    ['ready', '保存修改'],
    ['ended', '保存修改'],
    ['failed', '保存修改'],
  ] as const)('the last button of a %s room reads %s', (status, text) => expect(finishText(status)).toBe(text));
});

describe('making a room or editing one', () => {
  it.each([
    ['a new room', true, undefined, null, true],
    ['a draft read', false, 'draft', null, true],
    ['a room made before, read', false, 'ready', { creating: true }, false],
    ['an ended room, read', false, 'ended', null, false],
    ['not read yet, the step before was making it', false, undefined, { creating: true }, true],
    ['not read yet, nothing said', false, undefined, null, false],
    ['not read yet, something else said', false, undefined, { edited: true }, false],
  ] as const)('%s', (_, isNew, status, navState, want) => {
    const creating = wizardCreating(isNew, status, navState);
    expect(creating).toBe(want);
    expect(wizardTitle(creating)).toBe(want ? '创建直播间' : '编辑直播间');
    expect(backSaveText(creating)).toBe(want ? '保存草稿' : '保存并返回');
  });
});
