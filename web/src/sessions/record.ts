// A broadcast's record as the pages show it: the words for every kind of entry, fault, cause of
// a silence and reason of an end; the timeline's rows; the totals; and the folding of the live
// "record" events into the entries read before. Pure: the console and the record page draw it.
import dayjs from 'dayjs';
import type { LiveSession, RecordEntry, SessionRecord } from '../types';

// Every word of the record, by what it names.
export const recordLabels = {
  kind: {
    start: '开播',
    pause: '暂停播报',
    unpause: '继续播报',
    focus: '切换商品',
    fault: '故障',
    silence: '静音',
    'silence.rollup': '静音计数',
    autoresume: '自动复播',
    'autoresume.refused': '未自动复播',
    end: '下播',
  },
  fault: {
    tts_failing: '语音合成失败',
    model_failing: '文案生成失败',
    device_lost: '声卡断开',
    comment_source_lost: '评论来源断开',
    disk_full: '磁盘已满',
    audio_unavailable: '音频系统未启动',
    db_locked: '数据库被占用',
    io_error: '磁盘读写出错',
    write_failed: '记录写入失败',
  },
  cause: {
    start: '开播',
    unpause: '继续播报',
    focus: '切换商品',
    queue_empty: '队列已空',
    tts_failing: '语音合成失败',
    model_failing: '文案生成失败',
    device_lost: '声卡断开',
  },
  // The server words its refusals with the same set (server/internal/liveloop/end_words.cpp;
  // record.test.ts holds the two equal). "schedule" only in records stored before the stop
  // stopped taking it.
  end: {
    operator: '手动下播',
    schedule: '按计划下播',
    max_time: '到达最长直播时长',
    signout: '退出登录时下播',
    update: '更新程序时下播',
    quit: '退出程序时下播',
    crash: '程序异常退出',
  },
  // How a session came out (sessionOutcome): the API's "failed" is either of the last two.
  outcome: {
    live: '直播中',
    ended: '已结束',
    died: '意外结束',
    start_failed: '开播失败',
  },
} as const;

export type LabelGroup = keyof typeof recordLabels;

// The word for a name of the group; a name this page does not know yet reads as itself.
export function recordLabel(group: LabelGroup, name: string): string {
  const words = recordLabels[group] as Record<string, string>;
  return Object.prototype.hasOwnProperty.call(words, name) ? words[name] : name;
}

export type SessionOutcome = keyof typeof recordLabels.outcome;

// A failed session is one of two things, named apart on every page: a broadcast that spoke and
// died (it said a sentence, or the server's death ended it: a "crash" end, whose stored reason is
// that end's words) or a start that never got going. The API calls both "failed".
export function sessionOutcome(s: Pick<LiveSession, 'status' | 'sentences' | 'failReason'>, endReason = ''): SessionOutcome {
  if (s.status === 'live') return 'live';
  if (s.status !== 'failed') return 'ended';
  return s.sentences > 0 || endReason === 'crash' || s.failReason === recordLabels.end.crash ? 'died' : 'start_failed';
}

// Why a failed session ended, in the record's words: a crash in the end table's, any other cause
// as the server stored it ("" when it stored none).
export function failureCause(s: Pick<LiveSession, 'failReason'>, endReason = ''): string {
  return endReason === 'crash' ? recordLabels.end.crash : s.failReason;
}

const grouped = (n: number) => (Number.isFinite(n) ? n : 0).toLocaleString('zh-CN');

// A length in words: tenths of a second under 10 s, whole seconds under a minute, minutes and
// seconds under an hour, then hours and minutes.
export function durationText(ms: number): string {
  const t = Number.isFinite(ms) ? Math.max(0, ms) : 0;
  if (t < 10_000) {
    const tenths = Math.round(t / 100) / 10;
    return `${tenths % 1 === 0 ? tenths.toFixed(0) : tenths.toFixed(1)} 秒`;
  }
  const s = Math.floor(t / 1000);
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return s % 60 === 0 ? `${Math.floor(s / 60)} 分` : `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 时 ${Math.floor((s % 3600) / 60)} 分`;
}

export type EntryTone = 'neutral' | 'accent' | 'warn' | 'danger';

export interface EntryRow {
  seq: number;
  kind: string;
  time: string; // HH:mm:ss, local
  label: string;
  text: string;
  tone: EntryTone;
  // A window's length, "进行中" while it is open in a live broadcast; "" for a moment.
  length: string;
  open: boolean;
  // The session this one continues (an automatic resume).
  previousSessionId?: string;
}

// How the session stood when the rows are drawn: a live one's open windows are still running; a
// window a past one left open lasted to its end (recordEndAt).
export interface SessionEnd {
  live: boolean;
  endedAt: number;
}

// When the broadcast ended, as its record tells it: the time of its "end" entry (endAt, the
// record's; else the last end among the entries at hand), which for a crash is when it was last
// seen alive (the session's own end is the later start that found it); the session's end where
// the record has no end (or there is no record).
export function recordEndAt(session: Pick<LiveSession, 'endedAt'>, events: readonly RecordEntry[] = [], endAt = 0): number {
  if (endAt > 0) return endAt;
  let at = 0;
  for (const e of events) if (e.kind === 'end' && e.at > 0) at = e.at;
  return at > 0 ? at : session.endedAt;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function windowLength(e: RecordEntry, end: SessionEnd): { length: string; open: boolean } {
  if (e.endAt > 0) return { length: durationText(e.endAt - e.at), open: false };
  if (end.live) return { length: '进行中', open: true };
  return { length: end.endedAt > e.at ? `${durationText(end.endedAt - e.at)}（至本场结束）` : '至本场结束', open: false };
}

export function entryRow(e: RecordEntry, end: SessionEnd): EntryRow {
  const d = (typeof e.detail === 'object' && e.detail !== null ? e.detail : {}) as Record<string, unknown>;
  const row: EntryRow = {
    seq: e.seq,
    kind: e.kind,
    time: dayjs(e.at).format('HH:mm:ss'),
    label: recordLabel('kind', e.kind),
    text: '',
    tone: 'neutral',
    length: '',
    open: false,
  };
  switch (e.kind) {
    case 'start':
      row.text = d.by === 'auto' ? '自动复播，接着上一场播' : '开始直播';
      row.tone = 'accent';
      break;
    case 'pause':
      row.text = '讲解暂停，插播和互动回复仍会播放';
      break;
    case 'unpause':
      row.text = '恢复讲解';
      break;
    case 'focus':
      row.text = str(d.title) ? `改讲「${str(d.title)}」` : '改讲另一个商品';
      break;
    case 'fault': {
      const reason = str(d.reason);
      row.text = recordLabel('fault', str(d.fault)) + (reason ? `：${reason}` : '');
      row.tone = 'danger';
      Object.assign(row, windowLength(e, end));
      break;
    }
    case 'silence':
      row.text = `原因：${recordLabel('cause', str(d.cause))}`;
      row.tone = 'warn';
      Object.assign(row, windowLength(e, end));
      break;
    case 'silence.rollup':
      // Its length is the silences' together, not the window's.
      row.text = `此后又有 ${grouped(num(d.count))} 次静音只计数，原因：${recordLabel('cause', str(d.cause))}`;
      row.tone = 'warn';
      row.length = `共 ${durationText(num(d.ms))}`;
      break;
    case 'autoresume':
      row.text = str(d.message) || `已自动复播 (第 ${num(d.count)} 次)`;
      row.tone = 'accent';
      if (str(d.previousSessionId)) row.previousSessionId = str(d.previousSessionId);
      break;
    case 'autoresume.refused':
      row.text = str(d.message) || '没有自动复播';
      row.tone = 'danger';
      break;
    case 'end': {
      const words = recordLabel('end', str(d.reason));
      const why = str(d.failReason);
      row.text = words + (why && why !== words ? `：${why}` : '');
      row.tone = d.reason === 'crash' || d.status === 'failed' ? 'danger' : 'neutral';
      break;
    }
    default:
      row.text = str(d.message);
  }
  return row;
}

const byTime = (a: RecordEntry, b: RecordEntry) => a.at - b.at || a.seq - b.seq;

// Whether an entry told again changes nothing: the same end told again, or a window that closed
// told as still open; a roll-up counts on, its end and count only growing.
function nothingNew(had: RecordEntry, e: RecordEntry): boolean {
  if (had.kind === 'silence.rollup' && e.kind === 'silence.rollup') return num(e.detail.count) <= num(had.detail.count);
  return had.endAt === e.endAt || (had.endAt > 0 && e.endAt === 0);
}

// The entries (by time, then number) with those that came since: an entry is told again when
// its window closes (the same seq, its end set), and a window never opens again, so whichever
// comes first a closed one wins. Each comes in its place without sorting the rest again (a new
// one is the newest, as a rule, and goes last); at most keep of the latest stay. The same list
// when nothing changed.
export function foldEntries(list: readonly RecordEntry[], more: readonly RecordEntry[], keep = Infinity): RecordEntry[] {
  let out: RecordEntry[] | null = null;
  for (const e of more) {
    const cur: readonly RecordEntry[] = out ?? list;
    let i = cur.length - 1;
    while (i >= 0 && cur[i].seq !== e.seq) i--;
    if (i >= 0 && nothingNew(cur[i], e)) continue;
    out ??= [...list];
    if (i >= 0 && out[i].at === e.at) {
      out[i] = e;
      continue;
    }
    if (i >= 0) out.splice(i, 1);
    let j = out.length;
    while (j > 0 && byTime(out[j - 1], e) > 0) j--;
    out.splice(j, 0, e);
  }
  if (out && out.length > keep) out.splice(0, out.length - keep);
  return out ?? (list as RecordEntry[]);
}

// The entries with an older page of the record read since (a page holds entries of other numbers:
// any number the list has already wins). By time, then number.
export function withOlderPage(list: readonly RecordEntry[], page: readonly RecordEntry[]): RecordEntry[] {
  const have = new Set(list.map((e) => e.seq));
  return [...list, ...page.filter((e) => !have.has(e.seq))].sort(byTime);
}

// The entry a live event carries for this session, or null (another event, another session, a
// payload that is no entry).
export function recordEntryOf(event: { type?: unknown; payload?: unknown }, sessionId: string): RecordEntry | null {
  if (event.type !== 'record' || sessionId === '') return null;
  const p = event.payload as { sessionId?: unknown; entry?: unknown } | null;
  if (typeof p !== 'object' || p === null || p.sessionId !== sessionId) return null;
  const e = p.entry as Record<string, unknown> | null;
  if (typeof e !== 'object' || e === null) return null;
  if (typeof e.seq !== 'number' || typeof e.at !== 'number' || typeof e.endAt !== 'number' || typeof e.kind !== 'string') return null;
  return { ...e, detail: typeof e.detail === 'object' && e.detail !== null ? e.detail : {} } as RecordEntry;
}

export interface TotalTile {
  label: string;
  value: string;
  note?: string;
}

// The session's length: to its end, to now while it is live, none for one that never ended.
export function sessionLengthMs(s: Pick<LiveSession, 'startedAt' | 'endedAt' | 'status'>, now: number): number {
  const end = s.endedAt > 0 ? s.endedAt : s.status === 'live' ? now : s.startedAt;
  return Math.max(0, end - s.startedAt);
}

// The totals first: the length (to the record's end, recordEndAt), the sound, the silences and
// why, the sentences, answers, inserted lines and comments.
export function totalTiles(
  r: Pick<SessionRecord, 'session' | 'totals'> & { events?: readonly RecordEntry[]; endAt?: number },
  now: number,
): TotalTile[] {
  const t = r.totals;
  const session = { ...r.session, endedAt: recordEndAt(r.session, r.events, r.endAt) };
  const causes = Object.entries(t.silentByCause ?? {})
    .filter(([, ms]) => ms > 0)
    .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
    .map(([cause, ms]) => `${recordLabel('cause', cause)} ${durationText(ms)}`);
  return [
    { label: '时长', value: durationText(sessionLengthMs(session, now)), note: r.session.status === 'live' ? '直播中' : undefined },
    { label: '播报时长', value: durationText(num(t.spokenMs)) },
    { label: '静音', value: durationText(num(t.silentMs)), note: causes.length > 0 ? causes.join(' · ') : undefined },
    { label: '播报条数', value: `${grouped(num(t.sentences))} 条` },
    { label: '回应', value: `${grouped(num(t.answers))} 条` },
    { label: '插播', value: `${grouped(num(t.inserts))} 条` },
    { label: '评论', value: `${grouped(num(t.comments))} 条` },
  ];
}

// One session in the room's list of sessions: when it began and how it stands.
export function sessionChoiceLabel(s: Pick<LiveSession, 'startedAt' | 'status' | 'sentences' | 'failReason'>): string {
  // To the second: a resume follows the session it continues within seconds.
  return `${dayjs(s.startedAt).format('MM-DD HH:mm:ss')} · ${recordLabels.outcome[sessionOutcome(s)]}`;
}

// Where a session's record is shown.
export function recordPath(roomId: string, sessionId: string): string {
  return `/rooms/${encodeURIComponent(roomId)}/sessions/${encodeURIComponent(sessionId)}`;
}
