import { describe, expect, it } from 'vitest';
import { EndReason, FaultKind, RecordEntry, SessionStatus, SilenceCause, type RecordEntry as Entry } from '../types';
import serverEndWords from '../../../server/internal/liveloop/end_words.cpp?raw';
import { durationText, entryRow, failureCause, foldEntries, recordEndAt, recordEntryOf, recordLabel, recordLabels, sessionOutcome, totalTiles, withOlderPage, type LabelGroup } from './record';

const at = new Date(2026, 11, 16, 10, 0, 0).getTime();
const e = (seq: number, kind: string, detail: Record<string, unknown> = {}, from = at + seq * 1000, endAt = 0) =>
  ({ seq, at: from, endAt, kind, detail }) as Entry;

describe('the words of the record', () => {
  // Every name the server's records may carry (the schemas the end-to-end suite checks against
  // its answers) has its Chinese word.
  const kinds = RecordEntry.options.map((o) => o.shape.kind.value);
  it.each<[LabelGroup, readonly string[]]>([
    ['kind', kinds],
    ['fault', FaultKind.options],
    ['cause', SilenceCause.options],
    ['end', EndReason.options],
    ['outcome', [...SessionStatus.options.filter((s) => s !== 'failed'), 'died', 'start_failed']],
  ])('every %s has a Chinese word', (group, names) => {
    for (const name of names) expect(recordLabel(group, name), `${group} ${name}`).toMatch(/^[\u4e00-\u9fff]/);
  });

  it.each<[LabelGroup, string, string]>([
    ['fault', 'tts_failing', '语音合成失败'],
    ['fault', 'model_failing', '文案生成失败'],
    ['fault', 'device_lost', '声卡断开'],
    ['fault', 'comment_source_lost', '评论来源断开'],
    ['fault', 'disk_full', '磁盘已满'],
    ['fault', 'audio_unavailable', '音频系统未启动'],
    // A write of the record that failed, by its class.
    ['fault', 'db_locked', '数据库被占用'],
    ['fault', 'io_error', '磁盘读写出错'],
    ['fault', 'write_failed', '记录写入失败'],
    ['kind', 'silence.rollup', '静音计数'],
    ['cause', 'queue_empty', '队列已空'],
    ['cause', 'start', '开播'],
    ['cause', 'unpause', '继续播报'],
    ['cause', 'focus', '切换商品'],
    ['end', 'operator', '手动下播'],
    // Stored before the stop stopped taking it: still read.
    ['end', 'schedule', '按计划下播'],
    ['end', 'max_time', '到达最长直播时长'],
    ['end', 'signout', '退出登录时下播'],
    ['end', 'update', '更新程序时下播'],
    ['end', 'quit', '退出程序时下播'],
    ['end', 'crash', '程序异常退出'],
    ['kind', 'something_new', 'something_new'],
    ['end', 'toString', 'toString'],
  ])('%s %s reads %s', (group, name, want) => {
    expect(recordLabel(group, name)).toBe(want);
  });
});

describe('a failed session', () => {
  // A broadcast that spoke and died (a sentence said, or a crash end: the server's death) against a
  // start that failed; the cause of a crash in the end table's words.
  const s = (status: 'live' | 'ended' | 'failed', sentences: number, failReason = '') => ({ status, sentences, failReason });
  it.each<[string, ReturnType<typeof s>, string, string, string]>([
    ['died after 15 s of speech', s('failed', 6, '程序异常退出'), 'crash', '意外结束', '程序异常退出'],
    ['spoke, then another failure', s('failed', 6, '声音输出设备已断开'), '', '意外结束', '声音输出设备已断开'],
    ['a crash before its first sentence', s('failed', 0, '程序异常退出'), '', '意外结束', '程序异常退出'],
    ['a crash end in its record, no reason stored', s('failed', 0, ''), 'crash', '意外结束', '程序异常退出'],
    ['a start that failed', s('failed', 0, '输出设备不可用'), '', '开播失败', '输出设备不可用'],
    ['a start interrupted by hand', s('failed', 0, '启动被中断'), 'operator', '开播失败', '启动被中断'],
    ['a start that failed without a reason', s('failed', 0, ''), '', '开播失败', ''],
    ['ended by hand', s('ended', 6), 'operator', '已结束', ''],
    ['live', s('live', 2), '', '直播中', ''],
  ])('%s', (_name, session, endReason, label, cause) => {
    expect(recordLabels.outcome[sessionOutcome(session, endReason)]).toBe(label);
    expect(failureCause(session, endReason)).toBe(cause);
  });
});

describe('the end reasons in the server\'s words', () => {
  // The server words its refusals ("上一场直播是正常结束的（…）") from its one table; the page
  // shows the same words for the same reasons, word for word.
  it('are the page\'s, reason for reason', () => {
    const table = serverEndWords.slice(serverEndWords.indexOf('kEndWords[] = {'), serverEndWords.indexOf('};'));
    const server = Object.fromEntries([...table.matchAll(/\{"([a-z_]+)", "([^"]+)"\}/g)].map((m) => [m[1], m[2]]));
    expect(Object.keys(server)).toEqual(EndReason.options);
    expect(server).toEqual(recordLabels.end);
  });
});

describe('lengths', () => {
  it.each([
    [0, '0 秒'],
    [-5, '0 秒'],
    [2450, '2.5 秒'],
    [3000, '3 秒'],
    [9960, '10 秒'],
    [59_999, '59 秒'],
    [60_000, '1 分'],
    [125_000, '2 分 5 秒'],
    [3_600_000, '1 时 0 分'],
    [100 * 3_600_000 + 61_000, '100 时 1 分'],
    [Number.NaN, '0 秒'],
  ])('%d ms reads %s', (ms, want) => {
    expect(durationText(ms)).toBe(want);
  });
});

describe('timeline rows', () => {
  const live = { live: true, endedAt: 0 };
  const ended = { live: false, endedAt: at + 90_000 };
  it.each<[string, Entry, { live: boolean; endedAt: number }, Partial<ReturnType<typeof entryRow>>]>([
    ['a start by hand', e(1, 'start', { by: 'hand' }), live, { time: '10:00:01', label: '开播', text: '开始直播', length: '' }],
    ['a start by a resume', e(1, 'start', { by: 'auto' }), live, { text: '自动复播，接着上一场播' }],
    ['a pause', e(2, 'pause'), live, { label: '暂停播报' }],
    ['a focus', e(3, 'focus', { productId: 'p1', title: '保温杯' }), live, { label: '切换商品', text: '改讲「保温杯」' }],
    [
      'an open fault of a live session',
      e(4, 'fault', { fault: 'tts_failing', reason: '429' }),
      live,
      { label: '故障', text: '语音合成失败：429', length: '进行中', open: true, tone: 'danger' },
    ],
    ['a closed fault', e(4, 'fault', { fault: 'device_lost', reason: '' }, at, at + 75_000), live, { text: '声卡断开', length: '1 分 15 秒', open: false }],
    [
      'the silent player\'s fault',
      e(4, 'fault', { fault: 'audio_unavailable', reason: '音频系统没有启动，声音没有输出到任何设备' }),
      live,
      { label: '故障', text: '音频系统未启动：音频系统没有启动，声音没有输出到任何设备', open: true, tone: 'danger' },
    ],
    ['a fault the server\'s death left open', e(4, 'fault', { fault: 'model_failing', reason: 'x' }, at + 30_000), ended, { length: '1 分（至本场结束）', open: false }],
    ['a silence', e(5, 'silence', { cause: 'queue_empty', ms: 2500 }, at, at + 2500), live, { label: '静音', text: '原因：队列已空', length: '2.5 秒' }],
    [
      'the silences past the kept ones',
      e(6, 'silence.rollup', { cause: 'queue_empty', count: 12_345, ms: 7_380_000 }, at, at + 86_000_000),
      live,
      { label: '静音计数', text: '此后又有 12,345 次静音只计数，原因：队列已空', length: '共 2 时 3 分', tone: 'warn', open: false },
    ],
    ['a lock past the wait', e(7, 'fault', { fault: 'db_locked', reason: 'database is locked' }), live, { text: '数据库被占用：database is locked', open: true }],
    [
      'a resume',
      e(2, 'autoresume', { previousSessionId: 'sess-1', count: 2, reason: 'server-died', message: '已自动复播 (第 2 次)：程序异常退出后已恢复直播' }),
      live,
      { label: '自动复播', text: '已自动复播 (第 2 次)：程序异常退出后已恢复直播', previousSessionId: 'sess-1' },
    ],
    ['a refusal', e(9, 'autoresume.refused', { code: 'cap', message: '15 分钟内已自动复播 3 次', reason: 'server-died' }), ended, { label: '未自动复播', tone: 'danger' }],
    ['an end by hand', e(9, 'end', { reason: 'operator', status: 'ended', failReason: '' }), ended, { label: '下播', text: '手动下播', tone: 'neutral' }],
    ['an end by a crash', e(9, 'end', { reason: 'crash', status: 'failed', failReason: '程序异常退出' }), ended, { text: '程序异常退出', tone: 'danger' }],
    ['an end that names its failure', e(9, 'end', { reason: 'operator', status: 'failed', failReason: '启动被中断' }), ended, { text: '手动下播：启动被中断' }],
    ['a kind not known yet', e(9, 'later.kind', { message: '新的记录' }), ended, { label: 'later.kind', text: '新的记录' }],
    ['a detail missing', { seq: 3, at, endAt: 0, kind: 'focus' } as unknown as Entry, live, { text: '改讲另一个商品' }],
  ])('%s', (_name, entry, end, want) => {
    expect(entryRow(entry, end)).toMatchObject(want);
  });

  // The fault kinds the server writes, as the schema the end-to-end suite checks answers against.
  it.each(['tts_failing', 'model_failing', 'device_lost', 'comment_source_lost', 'disk_full', 'audio_unavailable', 'db_locked', 'io_error', 'write_failed'])(
    'a fault %s fits the schema',
    (fault) => {
      expect(RecordEntry.safeParse(e(4, 'fault', { fault, reason: '' })).success).toBe(true);
    },
  );
});

describe('folding the live "record" events', () => {
  it('appends new entries by time, a silence told at its end before what came after its start', () => {
    const read = [e(1, 'start', { by: 'hand' }), e(2, 'pause', {}, at + 20_000)];
    // A silence from 10 s to 20 s, told once it ended.
    const folded = foldEntries(read, [e(3, 'silence', { cause: 'queue_empty', ms: 10_000 }, at + 10_000, at + 20_000)]);
    expect(folded.map((x) => x.seq)).toEqual([1, 3, 2]);
  });

  it('a window closed by a later update of the same seq, in either order', () => {
    const open = e(4, 'fault', { fault: 'tts_failing', reason: '' }, at, 0);
    const closed = { ...open, endAt: at + 5000 };
    expect(foldEntries(foldEntries([], [open]), [closed])).toEqual([closed]);
    // The close came on the socket before the read that still had it open.
    expect(foldEntries(foldEntries([], [closed]), [open])).toEqual([closed]);
  });

  it('a roll-up counts on in its place; the same count told again changes nothing', () => {
    const roll = (count: number, endAt: number) => e(5, 'silence.rollup', { cause: 'queue_empty', count, ms: count * 2000 }, at, endAt);
    const list = foldEntries([e(1, 'start', { by: 'hand' }, at - 1000), e(6, 'pause', {}, at + 9000)], [roll(1, at + 2000)]);
    const later = foldEntries(list, [roll(2, at + 8000)]);
    expect(later.map((x) => [x.seq, x.detail])).toEqual([
      [1, { by: 'hand' }],
      [5, { cause: 'queue_empty', count: 2, ms: 4000 }],
      [6, {}],
    ]);
    expect(foldEntries(later, [roll(2, at + 8000), roll(1, at + 2000)])).toBe(later);
  });

  it('keeps at most so many of the latest, and leaves the list it was given as it was', () => {
    const read = [1, 2, 3].map((n) => e(n, 'pause'));
    const folded = foldEntries(read, [e(4, 'pause'), e(5, 'unpause')], 3);
    expect(folded.map((x) => x.seq)).toEqual([3, 4, 5]);
    expect(read.map((x) => x.seq)).toEqual([1, 2, 3]);
  });

  it('an older page goes in among what was read, by time, what was read winning', () => {
    const first = [e(20, 'silence', { cause: 'start', ms: 5 }, at + 5, at + 10), e(21, 'pause', {}, at + 21_000)];
    const older = [e(19, 'pause', {}, at + 19_000), e(20, 'silence', { cause: 'start', ms: 5 }, at + 5, 0), e(1, 'start', { by: 'hand' }, at)];
    expect(withOlderPage(first, older).map((x) => [x.seq, x.endAt])).toEqual([
      [1, 0],
      [20, at + 10],
      [19, 0],
      [21, 0],
    ]);
  });

  it('keeps the same list when nothing is new', () => {
    const list = foldEntries([], [e(1, 'start', { by: 'hand' }), e(2, 'pause')]);
    expect(foldEntries(list, [e(2, 'pause'), e(1, 'start', { by: 'hand' })])).toBe(list);
  });

  it.each([
    ['the live session\'s entry', { type: 'record', payload: { sessionId: 's1', entry: e(1, 'pause') } }, 1],
    ['another session\'s', { type: 'record', payload: { sessionId: 's0', entry: e(1, 'pause') } }, null],
    ['another event', { type: 'state', payload: { sessionId: 's1', entry: e(1, 'pause') } }, null],
    ['no entry', { type: 'record', payload: { sessionId: 's1', entry: { seq: '1' } } }, null],
    ['no payload', { type: 'record', payload: null }, null],
  ])('%s', (_name, event, seq) => {
    expect(recordEntryOf(event, 's1')?.seq ?? null).toBe(seq);
  });
});

describe('totals', () => {
  const session = { id: 's', roomId: 'r', hostId: '', startedAt: at, endedAt: at + 3_725_000, status: 'ended' as const, failReason: '', output: 'pc' as const, deviceId: '', sentences: 900 };
  const totals = {
    spokenMs: 3_000_000,
    silentMs: 14_500,
    silentByCause: { start: 2500, queue_empty: 12_000, focus: 0 },
    sentences: 1234,
    answers: 5,
    inserts: 2,
    comments: 40,
  };
  it('the length, the sound, the silences and why, and the counts, in that order', () => {
    expect(totalTiles({ session, totals }, at)).toEqual([
      { label: '时长', value: '1 时 2 分', note: undefined },
      { label: '播报时长', value: '50 分' },
      { label: '静音', value: '14 秒', note: '队列已空 12 秒 · 开播 2.5 秒' },
      { label: '播报条数', value: '1,234 条' },
      { label: '回应', value: '5 条' },
      { label: '插播', value: '2 条' },
      { label: '评论', value: '40 条' },
    ]);
  });

  it('a live session counts to now', () => {
    const tiles = totalTiles({ session: { ...session, endedAt: 0, status: 'live' }, totals }, at + 61_000);
    expect(tiles[0]).toEqual({ label: '时长', value: '1 分 1 秒', note: '直播中' });
  });
});

describe('the end a record tells', () => {
  // A broadcast that began at 21:00; hours after the start.
  const h = 3_600_000;
  const began = new Date(2026, 11, 16, 21, 0, 0).getTime();
  const found = began + 11 * h; // the next start, at 08:00
  const totals = { spokenMs: 0, silentMs: 0, silentByCause: {}, sentences: 0, answers: 0, inserts: 0, comments: 0 };
  const end = (from: number, reason = 'crash', detail: Record<string, unknown> = {}) =>
    e(9, 'end', { reason, status: reason === 'crash' ? 'failed' : 'ended', failReason: '', ...detail }, from);
  // A fault opened at 21:30 that the server's death left open.
  const fault = e(4, 'fault', { fault: 'tts_failing', reason: '' }, began + h / 2);
  it.each<[string, { endedAt: number; status: 'ended' | 'failed' | 'live' }, Entry[] | undefined, number, string, string]>([
    // Died at 22:00, found at 08:00: an hour, not eleven.
    ['a crash: to when it was last seen alive', { endedAt: found, status: 'failed' }, [fault, end(began + h, 'crash', { foundAt: found })], began + h, '1 时 0 分', '30 分（至本场结束）'],
    ['a stop: its end entry and the session\'s end agree', { endedAt: began + 2 * h, status: 'ended' }, [fault, end(began + 2 * h, 'operator')], began + 2 * h, '2 时 0 分', '1 时 30 分（至本场结束）'],
    ['a record without an end: the session\'s end', { endedAt: found, status: 'failed' }, [fault], found, '11 时 0 分', '10 时 30 分（至本场结束）'],
    ['a session without a record: the session\'s end', { endedAt: found, status: 'failed' }, undefined, found, '11 时 0 分', ''],
    ['an end entry without a time: the session\'s end', { endedAt: found, status: 'failed' }, [fault, end(0)], found, '11 时 0 分', '10 时 30 分（至本场结束）'],
  ])('%s', (_, s, events, endAt, length, window) => {
    const session = { id: 's', roomId: 'r', hostId: '', startedAt: began, failReason: '', output: 'pc' as const, deviceId: '', sentences: 0, ...s };
    expect(recordEndAt(session, events)).toBe(endAt);
    expect(totalTiles({ session, totals, events }, found + h)[0].value).toBe(length);
    if (events?.includes(fault)) expect(entryRow(fault, { live: false, endedAt: recordEndAt(session, events) }).length).toBe(window);
  });

  // A page of a long record may hold no end: the record's own endAt tells it.
  it('the record\'s endAt, whatever the page holds', () => {
    const session = { id: 's', roomId: 'r', hostId: '', startedAt: began, endedAt: found, status: 'failed' as const, failReason: '', output: 'pc' as const, deviceId: '', sentences: 0 };
    expect(recordEndAt(session, [fault], began + h)).toBe(began + h);
    expect(totalTiles({ session, totals, events: [fault], endAt: began + h }, found + h)[0].value).toBe('1 时 0 分');
  });
});
