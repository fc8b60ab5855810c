// The rules of a room's status: its label, where a draft resumes in the wizard, the card's
// subtitle and date, the filters and the live room.
import dayjs from 'dayjs';
import { isLiveState } from '../live/fold';
import type { DisplayStatus, RoomSummary } from '../types';

export const statusLabels: Record<DisplayStatus, string> = {
  live: '直播中',
  ready: '待开播',
  ended: '已结束',
  failed: '开播失败',
  draft: '草稿',
};

export function roomStatusLabel(status: DisplayStatus | string): string {
  return statusLabels[status as DisplayStatus] ?? String(status);
}

export type WizardStep = 'products' | 'scripts' | 'host';

export function draftResumeStep(r: Pick<RoomSummary, 'productCount' | 'lineCount' | 'hostIds'>): WizardStep {
  if (r.productCount === 0) return 'products';
  if (r.lineCount === 0) return 'scripts';
  if ((r.hostIds ?? []).length === 0) return 'host';
  return 'scripts';
}

export const statusFilterOptions: { value: 'all' | DisplayStatus; label: string }[] = [
  { value: 'all', label: '全部状态' },
  { value: 'live', label: '直播中' },
  { value: 'ready', label: '待开播' },
  { value: 'ended', label: '已结束' },
  { value: 'failed', label: '开播失败' },
  { value: 'draft', label: '草稿' },
];

// The live room's id while the loop is live, else "".
export function liveRoomId(current: { state: string; roomId: string } | null | undefined): string {
  return current && isLiveState(current.state) ? current.roomId : '';
}

export interface RoomFilters {
  status: string; // "all" or a display status
  hostId: string; // "" for every host
  search: string;
}

export function filterRooms(rooms: RoomSummary[], f: RoomFilters): RoomSummary[] {
  const q = f.search.trim().toLowerCase();
  return rooms.filter(
    (r) =>
      (f.status === 'all' || r.displayStatus === f.status) &&
      (f.hostId === '' || (r.hostIds ?? []).includes(f.hostId)) &&
      (q === '' || r.name.toLowerCase().includes(q)),
  );
}

// A length of time as whole hours and the remaining whole minutes: the one rule of the room cards
// and the home page.
export function hoursMinutes(sec: number): string {
  const s = Number.isFinite(sec) && sec > 0 ? Math.floor(sec) : 0;
  return `${Math.floor(s / 3600)} 时 ${Math.floor((s % 3600) / 60)} 分`;
}

// "上次": the last broadcast, from its first start to its last end (its resumes in it).
export function cardSubtitle(r: RoomSummary): string {
  if (r.displayStatus === 'live') return `${r.productCount} 个商品 · 直播中`;
  const b = r.lastBroadcast;
  if (b && b.endedAt > 0) return `${r.productCount} 个商品 · 上次 ${hoursMinutes(b.durationMs / 1000)}`;
  return `${r.productCount} 个商品 · ${r.lineCount} 句话术`;
}

// The day the last broadcast began.
export function dateBadge(r: RoomSummary): string {
  const at = r.lastBroadcast && r.lastBroadcast.startedAt !== 0 ? r.lastBroadcast.startedAt : r.createdAt;
  return dayjs(at).format('MM-DD');
}
