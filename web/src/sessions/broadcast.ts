// A broadcast as the pages speak of it: a start and the automatic resumes that continued it after
// the server's death are one broadcast, one 场, its resumes "自动复播 N 次" on it; its 时长 runs
// from its first start to its last end, the seconds between a death and its resume included (the
// stream stayed on air without a voice), and said apart. The server groups the sessions; these
// rules only word what it says. Pure.
import dayjs from 'dayjs';
import type { Broadcast, BroadcastRecord, Current, ScheduleItem, SegmentRecord } from '../types';
import {
  durationText,
  recordEndAt,
  recordLabel,
  recordLabels,
  sessionLengthMs,
  sessionOutcome,
  totalTiles,
  type TotalTile,
} from './record';

// "自动复播 N 次", or "" for a broadcast that was never resumed.
export function resumesText(resumes: number): string {
  return Number.isFinite(resumes) && resumes > 0 ? `自动复播 ${resumes} 次` : '';
}

// "共 N 场", where N counts broadcasts; the resumes in them said apart, not as more 场.
export function broadcastsText(count: number, resumes: number): string {
  const r = resumesText(resumes);
  return `共 ${Number.isFinite(count) ? count : 0} 场${r ? ` · ${r}` : ''}`;
}

// A broadcast's length: what the server counted, to now while it is live.
export function broadcastMs(b: Pick<Broadcast, 'startedAt' | 'status' | 'durationMs'>, now: number): number {
  if (b.status === 'live') return Math.max(0, now - b.startedAt);
  return Number.isFinite(b.durationMs) ? Math.max(0, b.durationMs) : 0;
}

// What the console shows of the live broadcast: its first start (the clock runs from it), its
// sentences so far, its resumes, and the segment before the live one ("" for none). Without a
// broadcast (a server that says none yet) the live session's own.
export interface LiveBroadcast {
  startedAt: number;
  sentences: number;
  resumes: number;
  segment: number; // the live session's place, from 1
  previousSessionId: string;
}

export function liveBroadcast(c: Pick<Current, 'sessionId' | 'startedAt' | 'sentences'> & { broadcast?: Broadcast | null }): LiveBroadcast {
  const b = c.broadcast;
  const ids = b?.sessionIds ?? [];
  const at = ids.indexOf(c.sessionId);
  if (!b || at < 0) return { startedAt: c.startedAt ?? 0, sentences: c.sentences ?? 0, resumes: 0, segment: 1, previousSessionId: '' };
  return {
    startedAt: b.startedAt,
    sentences: Math.max(b.sentences, c.sentences ?? 0),
    resumes: b.resumes,
    segment: at + 1,
    previousSessionId: at > 0 ? ids[at - 1] : '',
  };
}

// The calendar's entries: the planned starts and each broadcast once, at its first start (its
// resumes are the same entry).
export function scheduleEntries(items: readonly ScheduleItem[]): ScheduleItem[] {
  return items.filter((it) => it.kind === 'planned' || it.segment <= 1);
}

// An entry's tooltip: its text, and the broadcast's resumes.
export function entryTitle(text: string, item: Pick<ScheduleItem, 'resumes'>): string {
  const r = resumesText(item.resumes);
  return r ? `${text} · ${r}` : text;
}

// The totals of the whole broadcast, first on its record page: the tiles of one session's record,
// its 时长 from the first start to the last end, with its resumes and the time they took.
export function broadcastTiles(b: BroadcastRecord, now: number): TotalTile[] {
  const last = b.records[b.records.length - 1];
  const tiles = totalTiles({ session: last?.session ?? emptySession(b), totals: b.totals }, now);
  const length = tiles[0];
  length.value = durationText(broadcastMs(b, now));
  const notes = [b.status === 'live' ? '直播中' : '', resumesText(b.resumes), b.resumes > 0 ? `复播前中断 ${durationText(b.gapMs)}` : ''];
  const note = notes.filter((x) => x !== '').join(' · ');
  length.note = note || undefined;
  return tiles;
}

const emptySession = (b: BroadcastRecord) => ({
  id: b.id,
  roomId: b.roomId,
  hostId: '',
  startedAt: b.startedAt,
  endedAt: b.endedAt,
  status: b.status,
  failReason: b.failReason,
  output: 'pc' as const,
  deviceId: '',
  sentences: 0,
});

// One segment of a broadcast with several, as its record page heads it: "第 N 段", when it ran,
// how it ended, and its own figures.
export interface SegmentHead {
  title: string;
  span: string; // HH:mm:ss–HH:mm:ss, "–直播中" while live
  end: string;
  figures: string;
}

export function segmentHead(r: SegmentRecord, index: number, now: number): SegmentHead {
  const endAt = recordEndAt(r.session, r.events, r.endAt);
  const live = r.session.status === 'live';
  const t = r.totals;
  return {
    title: `第 ${index + 1} 段`,
    span: `${dayjs(r.session.startedAt).format('HH:mm:ss')}–${live ? '直播中' : endAt > 0 ? dayjs(endAt).format('HH:mm:ss') : '—'}`,
    end: live ? '' : r.endReason ? recordLabel('end', r.endReason) : recordLabels.outcome[sessionOutcome(r.session, r.endReason)],
    figures: [
      `时长 ${durationText(sessionLengthMs({ ...r.session, endedAt: endAt }, now))}`,
      `${t.sentences.toLocaleString('zh-CN')} 条`,
      `回应 ${t.answers.toLocaleString('zh-CN')} 条`,
      `评论 ${t.comments.toLocaleString('zh-CN')} 条`,
    ].join(' · '),
  };
}

// One broadcast among the room's, as the record page offers it: when it began, how it stands and
// its resumes.
export function broadcastChoiceLabel(
  b: Pick<Broadcast, 'startedAt' | 'status' | 'resumes' | 'sentences' | 'failReason'>,
): string {
  const r = resumesText(b.resumes);
  return `${dayjs(b.startedAt).format('MM-DD HH:mm:ss')} · ${recordLabels.outcome[sessionOutcome(b)]}${r ? ` · ${r}` : ''}`;
}
