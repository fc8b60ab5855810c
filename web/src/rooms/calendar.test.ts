// Local calendar days in a zone with daylight saving: New York moved its clocks on
// Sunday 8 March 2026 (a 23-hour day) and on Sunday 1 November 2026 (a 25-hour day).
import { restoreZone } from '../testing/newYorkZone';
import { afterAll, describe, expect, it } from 'vitest';
import { calendarTitle, calendarWindow, itemsByCell, pillIsLive, pillTarget, pillText, stepAnchor, weekStart } from './calendar';
import type { ScheduleItem } from '../types';

afterAll(restoreZone);

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const ymd = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()} ${d.getHours()}:${d.getMinutes()}`;
};

describe('the calendar window', () => {
  it.each([
    // anchor, month view, first cell, cells, last cell
    ['a Wednesday', local(2026, 3, 11, 15), false, '2026-3-8 0:0', 7, '2026-3-14 0:0'],
    ['a week across two months', local(2026, 4, 1, 9), false, '2026-3-29 0:0', 7, '2026-4-4 0:0'],
    ['a Sunday itself', local(2026, 3, 8, 23, 30), false, '2026-3-8 0:0', 7, '2026-3-14 0:0'],
    ['a month that starts on Sunday', local(2026, 2, 20), true, '2026-2-1 0:0', 42, '2026-3-14 0:0'],
    ['a month that starts on Saturday', local(2026, 8, 31), true, '2026-7-26 0:0', 42, '2026-9-5 0:0'],
    ['November with the clocks going back', local(2026, 11, 1, 12), true, '2026-11-1 0:0', 42, '2026-12-12 0:0'],
  ])('%s', (_, anchor, month, first, count, last) => {
    const w = calendarWindow(anchor, month);
    expect(w.cells).toHaveLength(count);
    expect(ymd(w.start)).toBe(first);
    expect(ymd(w.cells[count - 1])).toBe(last);
    // Every cell starts at midnight, one calendar day after the one before.
    for (const c of w.cells) expect(new Date(c).getHours()).toBe(0);
    expect(new Date(w.cells[0]).getDay()).toBe(0);
    expect(new Date(w.end).getHours()).toBe(0);
  });

  it('gives the day of the spring change 23 hours and the autumn one 25', () => {
    const spring = calendarWindow(local(2026, 3, 8), false);
    expect((spring.cells[1] - spring.cells[0]) / 3_600_000).toBe(23);
    const autumn = calendarWindow(local(2026, 11, 1), false);
    expect((autumn.cells[1] - autumn.cells[0]) / 3_600_000).toBe(25);
    expect(weekStart(local(2026, 3, 14, 23, 59))).toBe(local(2026, 3, 8));
  });
});

describe('the arrows', () => {
  it.each([
    ['week forward over the spring change', local(2026, 3, 5, 10), false, 1, '2026-3-12 10:0'],
    ['week back', local(2026, 3, 5, 10), false, -1, '2026-2-26 10:0'],
    ['31 January plus one month', local(2026, 1, 31, 8), true, 1, '2026-2-1 8:0'],
    ['31 March back one month', local(2026, 3, 31, 8), true, -1, '2026-2-1 8:0'],
    ['December forward', local(2026, 12, 31), true, 1, '2027-1-1 0:0'],
  ])('%s', (_, anchor, month, dir, expected) => {
    expect(ymd(stepAnchor(anchor, month, dir as -1 | 1))).toBe(expected);
  });

  it('titles the grid with the anchor month', () => {
    expect(calendarTitle(local(2026, 4, 1))).toBe('2026 年 4 月');
  });
});

describe('the cells', () => {
  const item = (at: number, roomName = 'r'): ScheduleItem => ({
    roomId: 'r',
    roomName,
    at,
    kind: 'planned',
    status: 'planned',
    broadcastId: '',
    segment: 0,
    resumes: 0,
    broadcastStatus: '',
    sessionId: '',
  });

  it('puts an item at midnight into its own day, in time order', () => {
    const w = calendarWindow(local(2026, 3, 11), false);
    const cells = itemsByCell(w, [
      item(local(2026, 3, 9, 20, 5), '晚场'),
      item(local(2026, 3, 9, 0, 0), '零点'),
      item(local(2026, 3, 8, 23, 59), '前一天'),
      item(local(2026, 3, 15, 0, 0), '窗口外'),
    ]);
    expect(cells.map((c) => c.map(pillText))).toEqual([['23:59 前一天'], ['00:00 零点', '20:05 晚场'], [], [], [], [], []]);
  });
});

describe('where an entry leads', () => {
  const entry = (
    kind: ScheduleItem['kind'],
    status: ScheduleItem['status'],
    sessionId = '',
    broadcastStatus: ScheduleItem['broadcastStatus'] = '',
  ): ScheduleItem => ({
    roomId: 'r 1',
    roomName: '晚场',
    at: 0,
    kind,
    status,
    broadcastId: sessionId,
    segment: kind === 'session' ? 1 : 0,
    resumes: broadcastStatus === '' ? 0 : 1,
    broadcastStatus,
    sessionId,
  });
  // entry, the live room, drawn live, the target
  it.each<[string, ScheduleItem, string, boolean, string]>([
    ['a plan', entry('planned', 'planned'), '', false, '/rooms/r%201/start'],
    ['a plan of the room live now', entry('planned', 'planned'), 'r 1', true, '/rooms/r%201/live'],
    ['the live session', entry('session', 'live', 's1'), 'r 1', true, '/rooms/r%201/live'],
    ['a live session before the page knows the live room', entry('session', 'live', 's1'), '', true, '/rooms/r%201/live'],
    ['an ended session: its record', entry('session', 'ended', 's 2'), '', false, '/rooms/r%201/sessions/s%202'],
    ['a failed session: its record', entry('session', 'failed', 's3'), '', false, '/rooms/r%201/sessions/s3'],
    ['an ended session of the room live now: its record, not live', entry('session', 'ended', 's4'), 'r 1', false, '/rooms/r%201/sessions/s4'],
    ['a session without its id (an older server): the go-live page', entry('session', 'ended'), '', false, '/rooms/r%201/start'],
    ['the first segment of a broadcast resumed and live: the console', entry('session', 'failed', 's5', 'live'), 'r 1', true, '/rooms/r%201/live'],
  ])('%s', (_, item, liveRoom, live, target) => {
    expect(pillIsLive(item, liveRoom)).toBe(live);
    expect(pillTarget(item, liveRoom)).toBe(target);
  });
});
