// What happened in a broadcast while nobody watched: a session's record (the settings it started
// with, its totals and its entries), the live event that carries each new entry, and the
// automatic resume of a broadcast that died with the server.
import { z } from 'zod';
import { Broadcast, LiveSession } from './records';

// The last four: the record could not be written (the disk full, the database locked past the
// wait, an I/O error, another failure).
export const FaultKind = z.enum([
  'tts_failing',
  'model_failing',
  'device_lost',
  'comment_source_lost',
  'disk_full',
  'audio_unavailable',
  'db_locked',
  'io_error',
  'write_failed',
]);
export type FaultKind = z.infer<typeof FaultKind>;

export const SilenceCause = z.enum(['start', 'unpause', 'focus', 'queue_empty', 'tts_failing', 'model_failing', 'device_lost']);
export type SilenceCause = z.infer<typeof SilenceCause>;

// "crash": the server ended without a stop (written at its next start); "schedule" only in
// records stored before the stop stopped taking it.
export const EndReason = z.enum(['operator', 'schedule', 'max_time', 'signout', 'update', 'quit', 'crash']);
export type EndReason = z.infer<typeof EndReason>;

// Every entry: its number within the session (kept when its window closes), its time and, for a
// window (a fault, a silence), its end: 0 while it is open, and for a moment.
const entry = { seq: z.number().int(), at: z.number(), endAt: z.number() };

export const RecordEntry = z.discriminatedUnion('kind', [
  z.object({ ...entry, kind: z.literal('start'), detail: z.object({ by: z.enum(['hand', 'auto']) }) }),
  z.object({ ...entry, kind: z.literal('pause'), detail: z.object({}) }),
  z.object({ ...entry, kind: z.literal('unpause'), detail: z.object({}) }),
  z.object({ ...entry, kind: z.literal('focus'), detail: z.object({ productId: z.string(), title: z.string() }) }),
  z.object({ ...entry, kind: z.literal('fault'), detail: z.object({ fault: FaultKind, reason: z.string() }) }),
  z.object({ ...entry, kind: z.literal('silence'), detail: z.object({ cause: SilenceCause, ms: z.number() }) }),
  // The silences of a cause past those a session keeps one by one: how many and how long together,
  // a window from the start of the first to the end of the last.
  z.object({
    ...entry,
    kind: z.literal('silence.rollup'),
    detail: z.object({ cause: SilenceCause, count: z.number().int(), ms: z.number() }),
  }),
  z.object({
    ...entry,
    kind: z.literal('autoresume'),
    detail: z.object({ previousSessionId: z.string(), count: z.number().int(), reason: z.string(), message: z.string() }),
  }),
  z.object({
    ...entry,
    kind: z.literal('autoresume.refused'),
    detail: z.object({ code: z.string(), message: z.string(), reason: z.string() }),
  }),
  z.object({
    ...entry,
    kind: z.literal('end'),
    detail: z.object({ reason: EndReason, status: z.string(), failReason: z.string() }),
  }),
]);
export type RecordEntry = z.infer<typeof RecordEntry>;
export type RecordKind = RecordEntry['kind'];

export const RecordTotals = z.object({
  spokenMs: z.number(), // the clips' sound, the gap after each left out
  silentMs: z.number(),
  silentByCause: z.record(z.string(), z.number()),
  sentences: z.number(),
  answers: z.number(), // answers to viewers' comments started
  inserts: z.number(), // the operator's inserted lines started
  comments: z.number(), // viewers' comments taken in while live
});
export type RecordTotals = z.infer<typeof RecordTotals>;

// The settings a broadcast began with; {} for a session from before the record.
export const StartSettings = z.union([
  z.object({
    roomId: z.string(),
    hostIds: z.array(z.string()),
    voice: z.string(),
    output: z.enum(['pc', 'phone']),
    deviceId: z.string(),
    loopMode: z.string(),
    focusProductId: z.string(),
    queueLowWatermark: z.number(),
    maxHours: z.number(),
    stopAt: z.number(), // the planned automatic stop, Unix ms; 0 for none
    reply: z.union([z.object({ autoReply: z.boolean(), capture: z.boolean(), everySec: z.number() }), z.strictObject({})]),
  }),
  z.strictObject({}),
]);
export type StartSettings = z.infer<typeof StartSettings>;

// GET /api/sessions/{id}/record[?since=&limit=]: one session's record with one page of its
// entries, the newest limit (200 without one, at most 1000) numbered below since (every number
// without it), by time; more: older ones remain, and nextSince is the since of the page after.
// The rest is the session's whatever the page: previousSessionId and nextSessionId link the
// sessions of one broadcast (automatic resumes); endReason and endAt are the "end" entry's reason
// and time, "" and 0 while none. A segment listed in its broadcast's record comes without entries.
export const SegmentRecord = z.object({
  session: LiveSession,
  settings: StartSettings,
  totals: RecordTotals,
  events: z.array(RecordEntry),
  previousSessionId: z.string(),
  nextSessionId: z.string(),
  endReason: z.union([EndReason, z.literal('')]),
  endAt: z.number(),
  more: z.boolean(),
  nextSince: z.number().int(),
});
export type SegmentRecord = z.infer<typeof SegmentRecord>;

// The broadcast a session is part of, with its totals (every segment's added up) and every
// segment's record, first start first.
export const BroadcastRecord = Broadcast.extend({ totals: RecordTotals, records: z.array(SegmentRecord) });
export type BroadcastRecord = z.infer<typeof BroadcastRecord>;

// GET /api/sessions/{id}/record: the session's own record and its broadcast's.
export const SessionRecord = SegmentRecord.extend({ broadcast: BroadcastRecord });
export type SessionRecord = z.infer<typeof SessionRecord>;

// The live event "record": a new entry of the live session, or a window of it that closed (the
// same seq again, its endAt set); a refusal to resume comes as an entry of the session that died.
export const RecordEvent = z.object({ sessionId: z.string(), entry: RecordEntry });
export type RecordEvent = z.infer<typeof RecordEvent>;

// The answer to the last request to resume: code "resumed" (then sessionId is the new session and
// count its number in the broadcast) or why not ("cap": count is the resumes within the window).
export const AutoResumeOutcome = z.object({
  code: z.string(),
  message: z.string(),
  reason: z.string(), // "server-died" or "desktop-restarted"
  roomId: z.string(),
  sessionId: z.string(),
  previousSessionId: z.string(),
  count: z.number().int(),
  at: z.number(),
});
export type AutoResumeOutcome = z.infer<typeof AutoResumeOutcome>;

// GET /api/live/autoresume.
export const AutoResumeState = z.object({
  candidate: z.boolean(),
  enabled: z.boolean(),
  code: z.string(),
  message: z.string(),
  sessionId: z.string(),
  roomId: z.string(),
  resumes: z.number().int(),
  last: AutoResumeOutcome.nullable(),
});
export type AutoResumeState = z.infer<typeof AutoResumeState>;

// POST /api/live/autoresume, once the room is live again.
export const AutoResumeStarted = z.object({
  sessionId: z.string(),
  previousSessionId: z.string(),
  roomId: z.string(),
  count: z.number().int(),
  message: z.string(),
  autoStopAt: z.number().optional(),
});
export type AutoResumeStarted = z.infer<typeof AutoResumeStarted>;
