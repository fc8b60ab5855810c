// The home page's figures: hours and minutes, whether the dashboard has anything to show, the
// week chart's bar heights, the recent rooms' cells and actions, and the connection rows.
import dayjs from 'dayjs';
import type { AudioSetup, Broadcast, Dashboard, RoomSummary, Status } from '../types';
import { draftResumeStep, hoursMinutes } from '../rooms/status';
import { broadcastMs, resumesText } from '../sessions/broadcast';

const grouping = new Intl.NumberFormat('zh-CN');

export function groupDigits(n: number): string {
  return grouping.format(n);
}

// Whole hours, then the remaining whole minutes (the rooms' rule).
export { hoursMinutes };

export function dashboardHasData(d: Dashboard | null): boolean {
  if (!d) return false;
  return (
    d.today.broadcasts > 0 ||
    d.today.broadcastSec > 0 ||
    d.last7.some((day) => day.broadcastHours > 0) ||
    d.recent.some((r) => r.lastBroadcast != null)
  );
}

// Today's broadcasts, a start and its automatic resumes one 场; the resumes said apart.
export function todayBroadcastsText(t: Dashboard['today']): { value: string; note: string } {
  return { value: `${t.broadcasts} 场`, note: resumesText(t.resumes) };
}

export const chartHeight = 150;

// A bar's height in px: the hours over the week's largest (at least 1) times the chart height,
// rounded, at least 2.
export function barHeights(hours: number[]): number[] {
  const clean = hours.map((h) => (Number.isFinite(h) && h > 0 ? h : 0));
  const max = Math.max(1, ...clean);
  return clean.map((h) => Math.max(2, Math.round((h / max) * chartHeight)));
}

// The column's date under the bar: the server's date as it is; the last reads "今天".
export function chartLabel(date: string, index: number, count: number): string {
  return index === count - 1 ? '今天' : date;
}

// When the room's last broadcast began.
export function broadcastStartText(b: Broadcast | null): string {
  return b ? dayjs(b.startedAt).format('MM-DD HH:mm') : '—';
}

// The last broadcast's length in whole seconds: from its first start to its last end, to now
// while it is live.
export function broadcastSeconds(b: Broadcast, now: number): number {
  return Math.floor(broadcastMs(b, now) / 1000);
}

export function broadcastLengthText(b: Broadcast | null, now: number): string {
  return b ? hoursMinutes(broadcastSeconds(b, now)) : '—';
}

export interface RowAction {
  label: string;
  to: string;
  primary: boolean;
}

export function recentAction(r: RoomSummary): RowAction {
  const id = encodeURIComponent(r.id);
  if (r.displayStatus === 'live') return { label: '进入中控台', to: `/rooms/${id}/live`, primary: true };
  if (r.displayStatus === 'draft') return { label: '继续编辑', to: `/rooms/${id}/edit/${draftResumeStep(r)}`, primary: false };
  if (r.lastBroadcast) return { label: '复播', to: `/rooms/${id}/start`, primary: false };
  return { label: '开播', to: `/rooms/${id}/start`, primary: false };
}

export interface BuyinState {
  loggedIn: boolean;
  windowOpen: boolean;
  products: number;
}

export interface StatusValue {
  value: string;
  fine: boolean;
  action?: { label: string; to: string };
}

// A status row whose state could not be read (never shown as "not there").
export const unreadRow: StatusValue = { value: '读取失败', fine: false };

// The reads that failed, by name, with the first one's error: "今日数据、巨量百应状态和主播列表读取失败:…".
export function failedReadsText(names: string[], error: string): string {
  const list = names.length > 1 ? `${names.slice(0, -1).join('、')}和${names[names.length - 1]}` : (names[0] ?? '');
  return `${list}读取失败:${error}`;
}

// The cloud account's row: unread while no server has told the page its status.
export function accountRow(status: Status | null): StatusValue {
  if (!status) return unreadRow;
  return status.logged_in ? { value: `已登录 ${status.phone}`, fine: true } : { value: '未登录', fine: false };
}

export function buyinRow(b: BuyinState | null): StatusValue {
  if (b?.loggedIn) return { value: `已登录 · 选品车 ${b.products} 个`, fine: true };
  return { value: b?.windowOpen ? '待登录' : '未打开', fine: false, action: { label: '去登录', to: '/products/buyin' } };
}

export function audioRow(a: AudioSetup | null): StatusValue {
  const devices = a?.virtualDevices ?? [];
  const chosen = a?.ok ? devices.find((d) => d.id === a.currentDeviceId) : undefined;
  const fine = a?.ok === true;
  const action = { label: fine ? '设置' : '去接入', to: '/rooms/setup' };
  if (chosen) return { value: chosen.name, fine, action };
  return { value: devices.length > 0 ? '未设为输出' : '未安装', fine, action };
}
