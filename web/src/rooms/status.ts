// The rules of a room's status: its label, where a draft resumes in the wizard, the card's
// subtitle and date, the filters and the live room.
import dayjs from 'dayjs';
import { isLiveState } from '../live/fold';
import { recordLabels, sessionOutcome } from '../sessions/record';
import type { DisplayStatus, RoomSummary } from '../types';

// A room's status as the cards and home show it: the server's displayStatus, with its "failed"
// told apart by how the last session came out (a broadcast that spoke and died, or a start that
// failed), in the record's words.
export type RoomStatus = Exclude<DisplayStatus, 'failed'> | 'died' | 'start_failed';

export const statusLabels: Record<RoomStatus, string> = {
  live: recordLabels.outcome.live,
  ready: '待开播',
  ended: recordLabels.outcome.ended,
  died: recordLabels.outcome.died,
  start_failed: recordLabels.outcome.start_failed,
  draft: '草稿',
};

export function roomStatus(r: Pick<RoomSummary, 'displayStatus' | 'lastSession'>): RoomStatus {
  if (r.displayStatus !== 'failed') return r.displayStatus;
  return r.lastSession && sessionOutcome({ ...r.lastSession, status: 'failed' }) === 'died' ? 'died' : 'start_failed';
}

export function roomStatusLabel(r: Pick<RoomSummary, 'displayStatus' | 'lastSession'>): string {
  const status = roomStatus(r);
  return statusLabels[status] ?? String(status);
}

export type WizardStep = 'products' | 'scripts' | 'host';

export function draftResumeStep(r: Pick<RoomSummary, 'productCount' | 'lineCount' | 'hostIds'>): WizardStep {
  if (r.productCount === 0) return 'products';
  if (r.lineCount === 0) return 'scripts';
  if ((r.hostIds ?? []).length === 0) return 'host';
  return 'scripts';
}

export const statusFilterOptions: { value: 'all' | RoomStatus; label: string }[] = [
  { value: 'all', label: '全部状态' },
  ...(['live', 'ready', 'ended', 'died', 'start_failed', 'draft'] as const).map((value) => ({ value, label: statusLabels[value] })),
];

// The live room's id while the loop is live, else "".
export function liveRoomId(current: { state: string; roomId: string } | null | undefined): string {
  return current && isLiveState(current.state) ? current.roomId : '';
}

export interface RoomFilters {
  status: string; // "all" or a room status
  hostId: string; // "" for every host
  search: string;
}

export function filterRooms(rooms: RoomSummary[], f: RoomFilters): RoomSummary[] {
  const q = f.search.trim().toLowerCase();
  return rooms.filter(
    (r) =>
      (f.status === 'all' || roomStatus(r) === f.status) &&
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
