import { describe, expect, it } from 'vitest';
import { broadcast, session } from '../testing/records';
import type { BroadcastRecord, RecordTotals, SegmentRecord } from '../types';
import {
  broadcastChoiceLabel,
  broadcastMs,
  broadcastsText,
  broadcastTiles,
  entryTitle,
  liveBroadcast,
  resumesText,
  scheduleEntries,
  segmentHead,
} from './broadcast';

const min = 60_000;
const at = new Date(2026, 11, 16, 10, 0, 0).getTime();

describe('a broadcast in words', () => {
  it.each([
    [0, ''],
    [1, '自动复播 1 次'],
    [2, '自动复播 2 次'],
    [Number.NaN, ''],
  ])('%d resumes read %j', (n, text) => {
    expect(resumesText(n)).toBe(text);
  });

  it.each([
    [1, 2, '共 1 场 · 自动复播 2 次'],
    [3, 0, '共 3 场'],
    [0, 0, '共 0 场'],
  ])('%d broadcasts with %d resumes read %s', (count, resumes, text) => {
    expect(broadcastsText(count, resumes)).toBe(text);
  });

  // From the first start to the last end, as the server counts it (the gaps in); to now while live.
  it.each([
    ['ended', broadcast({ startedAt: at, durationMs: 13 * min }), at + 99 * min, 13 * min],
    ['live', broadcast({ startedAt: at, status: 'live', durationMs: 5 * min }), at + 7 * min, 7 * min],
    ['live, a clock behind', broadcast({ startedAt: at, status: 'live' }), at - 1000, 0],
    ['no end known', broadcast({ startedAt: at, status: 'failed', durationMs: 0 }), at + min, 0],
  ])('a broadcast %s lasts its length', (_, b, now, ms) => {
    expect(broadcastMs(b, now)).toBe(ms);
  });

  it('names a broadcast among the room\'s by its first start, its state and its resumes', () => {
    expect(broadcastChoiceLabel(broadcast({ startedAt: at, status: 'failed', sentences: 12, resumes: 2 }))).toBe(
      '12-16 10:00:00 · 意外结束 · 自动复播 2 次',
    );
    expect(broadcastChoiceLabel(broadcast({ startedAt: at, status: 'failed', sentences: 0, failReason: '音频设备不可用' }))).toBe(
      '12-16 10:00:00 · 开播失败',
    );
    expect(broadcastChoiceLabel(broadcast({ startedAt: at }))).toBe('12-16 10:00:00 · 已结束');
  });
});

describe('the console across resumes', () => {
  const current = { sessionId: 's3', startedAt: at + 10 * min, sentences: 4 };
  it.each([
    [
      'the third segment of a broadcast',
      broadcast({ id: 's1', startedAt: at, sessionIds: ['s1', 's2', 's3'], resumes: 2, segments: 3, sentences: 31 }),
      { startedAt: at, sentences: 31, resumes: 2, segment: 3, previousSessionId: 's2' },
    ],
    ['a broadcast never resumed', broadcast({ id: 's3', startedAt: at + 10 * min, sessionIds: ['s3'], sentences: 4 }), { startedAt: at + 10 * min, sentences: 4, resumes: 0, segment: 1, previousSessionId: '' }],
    ['no broadcast said yet: the session\'s own', null, { startedAt: at + 10 * min, sentences: 4, resumes: 0, segment: 1, previousSessionId: '' }],
    ['a broadcast of other sessions (an answer of before)', broadcast({ sessionIds: ['x'] }), { startedAt: at + 10 * min, sentences: 4, resumes: 0, segment: 1, previousSessionId: '' }],
  ])('%s: the clock from its first start', (_, b, want) => {
    expect(liveBroadcast({ ...current, broadcast: b })).toEqual(want);
  });
});

describe('the calendar', () => {
  const item = (over: Record<string, unknown>) =>
    ({ roomId: 'r', roomName: '早场', at, kind: 'session', status: 'failed', broadcastId: 's1', segment: 1, resumes: 2, broadcastStatus: 'ended', ...over }) as never;
  it('shows each broadcast once, at its first start, and every planned start', () => {
    const items = [
      item({ segment: 1 }),
      item({ segment: 2, at: at + min }),
      item({ segment: 3, at: at + 2 * min }),
      item({ kind: 'planned', status: 'planned', segment: 0, broadcastId: '', resumes: 0, broadcastStatus: '' }),
    ];
    expect(scheduleEntries(items).map((i: { segment: number; kind: string }) => `${i.kind}:${i.segment}`)).toEqual(['session:1', 'planned:0']);
  });
  it.each([
    [2, '10:00 早场 · 自动复播 2 次'],
    [0, '10:00 早场'],
  ])('an entry with %d resumes is titled %s', (resumes, title) => {
    expect(entryTitle('10:00 早场', { resumes })).toBe(title);
  });
});

describe('the record of a broadcast of segments', () => {
  const totals = (over: Partial<RecordTotals> = {}): RecordTotals => ({
    spokenMs: 0, silentMs: 0, silentByCause: {}, sentences: 0, answers: 0, inserts: 0, comments: 0, ...over,
  });
  const segment = (id: string, startedAt: number, endedAt: number, t: Partial<RecordTotals>, endReason: SegmentRecord['endReason'] = 'crash'): SegmentRecord => ({
    session: session({ id, startedAt, endedAt, status: endReason === 'crash' ? 'failed' : 'ended' }),
    settings: {},
    totals: totals(t),
    events: endedAt > 0 ? [{ seq: 9, at: endedAt, endAt: 0, kind: 'end', detail: { reason: endReason || 'operator', status: '', failReason: '' } }] : [],
    previousSessionId: '',
    nextSessionId: '',
    endReason,
    endAt: endedAt,
    more: false,
    nextSince: 0,
  });
  const b: BroadcastRecord = {
    ...broadcast({ id: 's1', startedAt: at, endedAt: at + 13 * min, status: 'ended', segments: 3, resumes: 2, sessionIds: ['s1', 's2', 's3'], durationMs: 13 * min, gapMs: 7_500 }),
    totals: totals({ spokenMs: 11 * min, silentMs: 20_000, silentByCause: { queue_empty: 20_000 }, sentences: 31, answers: 3, comments: 5 }),
    records: [
      segment('s1', at, at + 5 * min, { sentences: 12, answers: 2, comments: 4 }),
      segment('s2', at + 5 * min + 3_500, at + 9 * min, { sentences: 9 }),
      segment('s3', at + 9 * min + 4_000, at + 13 * min, { sentences: 10, answers: 1, comments: 1 }, 'operator'),
    ],
  };

  it('puts the broadcast\'s totals first: its length from the first start, its resumes and the time they took', () => {
    const tiles = broadcastTiles(b, at + 99 * min);
    expect(tiles.map((t) => [t.label, t.value, t.note ?? ''])).toEqual([
      ['时长', '13 分', '自动复播 2 次 · 复播前中断 7.5 秒'],
      ['播报时长', '11 分', ''],
      ['静音', '20 秒', '队列已空 20 秒'],
      ['播报条数', '31 条', ''],
      ['回应', '3 条', ''],
      ['插播', '0 条', ''],
      ['评论', '5 条', ''],
    ]);
    expect(broadcastTiles({ ...b, status: 'live', endedAt: 0 }, at + 20 * min)[0]).toMatchObject({ value: '20 分', note: '直播中 · 自动复播 2 次 · 复播前中断 7.5 秒' });
  });

  it.each([
    [0, { title: '第 1 段', span: '10:00:00–10:05:00', end: '程序异常退出', figures: '时长 5 分 · 12 条 · 回应 2 条 · 评论 4 条' }],
    [2, { title: '第 3 段', span: '10:09:04–10:13:00', end: '手动下播', figures: '时长 3 分 56 秒 · 10 条 · 回应 1 条 · 评论 1 条' }],
  ])('heads segment %d with when it ran, how it ended and its figures', (i, want) => {
    expect(segmentHead(b.records[i], i, at + 99 * min)).toEqual(want);
  });

  it('heads a live segment as running', () => {
    const live = { ...segment('s4', at + 20 * min, 0, { sentences: 2 }, ''), session: session({ id: 's4', startedAt: at + 20 * min, status: 'live' }) };
    expect(segmentHead(live, 3, at + 21 * min)).toEqual({ title: '第 4 段', span: '10:20:00–直播中', end: '', figures: '时长 1 分 · 2 条 · 回应 0 条 · 评论 0 条' });
  });
});
