import { describe, expect, it } from 'vitest';
import { broadcast, session, summary } from '../testing/records';
import { cardSubtitle, draftResumeStep, filterRooms, liveRoomId, roomStatusLabel, statusFilterOptions } from './status';


describe('room status rules', () => {
  it.each([
    [{ productCount: 0, lineCount: 3, hostIds: ['h'] }, 'products'],
    [{ productCount: 2, lineCount: 0, hostIds: ['h'] }, 'scripts'],
    [{ productCount: 2, lineCount: 5, hostIds: [] }, 'host'],
    [{ productCount: 2, lineCount: 5, hostIds: ['h'] }, 'scripts'],
  ])('a draft %o resumes at %s', (r, step) => {
    expect(draftResumeStep(r)).toBe(step);
  });

  // The server's "failed" is told apart by the last session: one that spoke (or that the server's
  // death ended, stored as "程序异常退出") died; one that never said a sentence failed to start.
  it.each([
    ['live', null, '直播中'],
    ['ready', null, '待开播'],
    ['ended', session({ sentences: 40 }), '已结束'],
    ['draft', null, '草稿'],
    ['failed', session({ status: 'failed', sentences: 120, failReason: '程序异常退出' }), '意外结束'],
    ['failed', session({ status: 'failed', sentences: 3, failReason: '声音输出设备已断开' }), '意外结束'],
    ['failed', session({ status: 'failed', sentences: 0, failReason: '程序异常退出' }), '意外结束'],
    ['failed', session({ status: 'failed', sentences: 0, failReason: '输出设备不可用' }), '开播失败'],
    ['failed', session({ status: 'failed', sentences: 0, failReason: '' }), '开播失败'],
    ['failed', null, '开播失败'],
  ] as const)('a %s room whose last session is %o reads %s', (displayStatus, lastSession, label) => {
    expect(roomStatusLabel(summary({ displayStatus, lastSession }))).toBe(label);
  });

  // The last broadcast's length as the server counts it: from its first start to its last end.
  const ended = (startedAt: number, endedAt: number, over = {}) => broadcast({ startedAt, endedAt, durationMs: Math.max(0, endedAt - startedAt), ...over });
  it.each([
    ['live', broadcast({ startedAt: 0, endedAt: 0, status: 'live' }), '2 个商品 · 直播中'],
    // Whole minutes, as the home page counts: 2 min 59 s is 2 minutes.
    ['ended', ended(1_000, 1_000 + 90 * 60_000 + 30_000), '2 个商品 · 上次 1 时 30 分'],
    ['ended', ended(1_000, 1_000 + 2 * 60_000 + 59_999), '2 个商品 · 上次 0 时 2 分'],
    ['ended', ended(1_000, 1_000 + 29_999), '2 个商品 · 上次 0 时 0 分'],
    ['ended', ended(5_000, 1_000), '2 个商品 · 上次 0 时 0 分'],
    ['ended', ended(5_000, 0), '2 个商品 · 7 句话术'],
    // Resumed twice: the whole broadcast, not its last segment.
    ['failed', ended(1_000, 1_000 + 13 * 60_000, { segments: 3, resumes: 2, status: 'failed' }), '2 个商品 · 上次 0 时 13 分'],
    ['ready', null, '2 个商品 · 7 句话术'],
  ] as const)('subtitle of a %s room', (status, last, text) => {
    expect(cardSubtitle(summary({ displayStatus: status, productCount: 2, lineCount: 7, lastBroadcast: last }))).toBe(text);
  });

  it('filters by status, host and a trimmed search that ignores case', () => {
    const rooms = [
      summary({ id: 'a', name: 'Morning Show', displayStatus: 'ready', hostIds: ['h1'] }),
      summary({ id: 'b', name: '晚场', displayStatus: 'draft', hostIds: ['h2', 'h1'] }),
      summary({ id: 'c', name: 'morning 2', displayStatus: 'ended', hostIds: [] }),
    ];
    const ids = (status: string, hostId: string, search: string) => filterRooms(rooms, { status, hostId, search }).map((r) => r.id);
    expect(ids('all', '', '  MORNING ')).toEqual(['a', 'c']);
    expect(ids('all', 'h1', '')).toEqual(['a', 'b']);
    expect(ids('draft', '', '')).toEqual(['b']);
    expect(ids('ended', 'h1', '')).toEqual([]);
  });

  it('filters the two kinds of failure apart, by the words the cards show', () => {
    const rooms = [
      summary({ id: 'died', displayStatus: 'failed', lastSession: session({ status: 'failed', sentences: 9, failReason: '程序异常退出' }) }),
      summary({ id: 'never', displayStatus: 'failed', lastSession: session({ status: 'failed', failReason: '输出设备不可用' }) }),
    ];
    const pick = (status: string) => filterRooms(rooms, { status, hostId: '', search: '' }).map((r) => r.id);
    expect(pick('died')).toEqual(['died']);
    expect(pick('start_failed')).toEqual(['never']);
    expect(statusFilterOptions.map((o) => o.label)).toEqual(['全部状态', '直播中', '待开播', '已结束', '意外结束', '开播失败', '草稿']);
  });

  it.each([
    [{ state: 'running', roomId: 'r1' }, 'r1'],
    [{ state: 'preparing', roomId: 'r1' }, 'r1'],
    [{ state: 'stopping', roomId: 'r1' }, ''],
    [null, ''],
  ])('the live room of %o is %j', (current, id) => {
    expect(liveRoomId(current)).toBe(id);
  });
});
