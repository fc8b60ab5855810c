// The schedule calendar's window and cells, in local calendar days: adding a day moves the date,
// never a fixed 24 hours, so a day across a daylight-saving change keeps its own length.
import dayjs from 'dayjs';
import { recordPath } from '../sessions/record';
import type { ScheduleItem } from '../types';

export const weekdayHeader = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];

export function startOfDay(ms: number): number {
  return dayjs(ms).startOf('day').valueOf();
}

// The Sunday on or before the date, at 00:00.
export function weekStart(ms: number): number {
  const d = dayjs(ms).startOf('day');
  return d.subtract(d.day(), 'day').valueOf();
}

export interface CalendarWindow {
  start: number;
  end: number; // exclusive
  cells: number[]; // each cell's start
}

export function calendarWindow(anchor: number, month: boolean): CalendarWindow {
  const first = month ? weekStart(dayjs(anchor).startOf('month').valueOf()) : weekStart(anchor);
  const count = month ? 42 : 7;
  const base = dayjs(first);
  const cells = Array.from({ length: count }, (_, i) => base.add(i, 'day').valueOf());
  return { start: first, end: base.add(count, 'day').valueOf(), cells };
}

// "‹" (-1) and "›" (+1): seven days in week view; in month view the 1st of the month, then one
// month, so 31 January goes to February.
export function stepAnchor(anchor: number, month: boolean, dir: -1 | 1): number {
  const d = dayjs(anchor);
  if (!month) return d.add(7 * dir, 'day').valueOf();
  return d.date(1).add(dir, 'month').valueOf();
}

export function calendarTitle(anchor: number): string {
  const d = dayjs(anchor);
  return `${d.year()} 年 ${d.month() + 1} 月`;
}

// The items of each cell, ascending by time: cell start ≤ at < next cell start.
export function itemsByCell(w: CalendarWindow, items: ScheduleItem[]): ScheduleItem[][] {
  const sorted = [...items].sort((a, b) => a.at - b.at);
  return w.cells.map((start, i) => {
    const next = i + 1 < w.cells.length ? w.cells[i + 1] : w.end;
    return sorted.filter((it) => it.at >= start && it.at < next);
  });
}

export function pillText(item: ScheduleItem): string {
  return `${dayjs(item.at).format('HH:mm')} ${item.roomName}`;
}

// A session that is over: its record is what its entry names.
const pastSession = (item: ScheduleItem) => item.kind === 'session' && item.status !== 'live' && item.sessionId !== '';

// Whether an entry is drawn live: its own session is live, or it is a plan of the room live now
// (the list may not have the new session yet). A session that is over never is.
export function pillIsLive(item: ScheduleItem, liveRoom: string): boolean {
  if (item.status === 'live' || item.broadcastStatus === 'live') return true;
  return liveRoom !== '' && item.roomId === liveRoom && !pastSession(item);
}

// Where an entry leads: a session that is over to its record, a live one to the console, a plan
// to the go-live page.
export function pillTarget(item: ScheduleItem, liveRoom: string): string {
  const id = encodeURIComponent(item.roomId);
  if (pillIsLive(item, liveRoom)) return `/rooms/${id}/live`;
  return pastSession(item) ? recordPath(item.roomId, item.sessionId) : `/rooms/${id}/start`;
}
