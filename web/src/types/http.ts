// The records that the local HTTP interface itself defines: room views, script progress, the
// schedule, the dashboard, audio setup, going live, the comment feed and the Buyin console.
import { z } from 'zod';
import { Broadcast, DriveFile, LiveSession, Product, Room, RoomScriptLine } from './records';
import { Device, DeviceKind } from './speech';
import { LoopState } from './live';

// The server's hand-shake line, and the connection the desktop program hands the page.
export const Connection = z.object({
  port: z.number().int().min(0).max(65535),
  token: z.string(),
});
export type Connection = z.infer<typeof Connection>;

export const DisplayStatus = z.enum(['live', 'draft', 'ready', 'ended', 'failed']);
export type DisplayStatus = z.infer<typeof DisplayStatus>;

export const RoomSummary = Room.extend({
  displayStatus: DisplayStatus,
  productCount: z.number(),
  lineCount: z.number(),
  cover: z.string(),
  sessionCount: z.number(),
  lastSession: LiveSession.nullable(),
  // Its broadcasts (an automatic resume is no broadcast of its own), the resumes in them, and
  // the broadcast of its last session.
  broadcastCount: z.number(),
  resumeCount: z.number(),
  lastBroadcast: Broadcast.nullable(),
});
export type RoomSummary = z.infer<typeof RoomSummary>;

export const RoomProductView = Product.extend({ isFocus: z.boolean() });
export type RoomProductView = z.infer<typeof RoomProductView>;

export const RoomDetail = RoomSummary.extend({ products: z.array(RoomProductView) });
export type RoomDetail = z.infer<typeof RoomDetail>;

export const RoomScripts = z.object({ productId: z.string(), lines: z.array(RoomScriptLine) });
export type RoomScripts = z.infer<typeof RoomScripts>;

export const ScriptProgress = z.object({
  roomId: z.string(),
  productId: z.string(),
  done: z.number(),
  total: z.number(),
  error: z.string(),
});
export type ScriptProgress = z.infer<typeof ScriptProgress>;

export const ScheduleItem = z.object({
  roomId: z.string(),
  roomName: z.string(),
  at: z.number(),
  kind: z.enum(['planned', 'session']),
  status: z.enum(['planned', 'live', 'ended', 'failed']),
  // A session's broadcast: its first session, the session's place in it (1 for the first start,
  // 2 for the first resume …), its resumes and how it stands; "", 0, 0 and "" for a planned one.
  broadcastId: z.string(),
  segment: z.number().int(),
  resumes: z.number().int(),
  broadcastStatus: z.union([z.enum(['live', 'ended', 'failed']), z.literal('')]),
  sessionId: z.string(), // a session's own; empty for a planned start
});
export type ScheduleItem = z.infer<typeof ScheduleItem>;

// today's and last7's broadcast figures count broadcasts (a start and its resumes as one) and
// their time from each first start to its last end; the others count sessions.
export const Dashboard = z.object({
  today: z.object({
    durationSec: z.number(),
    sessions: z.number(),
    sentences: z.number(),
    broadcasts: z.number(), // begun today
    resumes: z.number(), // the automatic resumes of those
    broadcastSec: z.number(),
  }),
  last7: z.array(z.object({ date: z.string(), hours: z.number(), broadcastHours: z.number() })),
  recent: z.array(RoomSummary),
});
export type Dashboard = z.infer<typeof Dashboard>;

export const MicPermission = z.enum(['granted', 'denied', 'restricted', 'notDetermined']);
export type MicPermission = z.infer<typeof MicPermission>;

export const AudioSetup = z.object({
  platform: z.string(),
  virtualDevices: z.array(Device),
  wiredDevices: z.array(Device),
  currentDeviceId: z.string(),
  currentDeviceKind: z.union([DeviceKind, z.literal('')]),
  ok: z.boolean(),
  micPermission: MicPermission,
});
export type AudioSetup = z.infer<typeof AudioSetup>;

// What a start sends: a voice only when one overrides the hosts' own, a duration only when the
// broadcast stops by itself.
export const StartRoomRequest = z.object({
  output: z.enum(['pc', 'phone']),
  deviceId: z.string(),
  voice: z.string().optional(),
  maxHours: z.number().optional(),
});
export type StartRoomRequest = z.infer<typeof StartRoomRequest>;
// The pre-live checks take the same body; they never look at the duration.
export type PreflightRequest = Omit<StartRoomRequest, 'maxHours'>;

export const StartRoomResponse = z.object({
  sessionId: z.string(),
  state: LoopState,
  autoStopAt: z.number().optional(),
});
export type StartRoomResponse = z.infer<typeof StartRoomResponse>;

export const AutoStopPlan = z.object({ roomId: z.string(), sessionId: z.string(), stopAt: z.number() });
export type AutoStopPlan = z.infer<typeof AutoStopPlan>;

export const PreflightCheck = z.object({
  code: z.string(),
  level: z.enum(['ok', 'warn', 'fail']),
  message: z.string(),
});
export type PreflightCheck = z.infer<typeof PreflightCheck>;

export const PreflightResult = z.object({
  ok: z.boolean(),
  checks: z.array(PreflightCheck),
  played: z.boolean(),
  durationMs: z.number(),
});
export type PreflightResult = z.infer<typeof PreflightResult>;

export const LiveComment = z.object({
  kind: z.string(), // "comment" or a room event: "like", "follow", "enter", "gift", "share"
  user: z.string(),
  text: z.string(),
  at: z.string(), // RFC 3339
  replied: z.boolean(),
  reply: z.string().optional(),
  status: z.string().optional(),
  reason: z.string().optional(),
});
export type LiveComment = z.infer<typeof LiveComment>;

export const AnchorStatus = z.object({
  panelFound: z.boolean(),
  windowOpen: z.boolean(),
  loggedIn: z.boolean(),
  total: z.number(),
  autoReply: z.boolean(),
  capture: z.boolean(),
  replyEverySec: z.number(),
  recent: z.array(LiveComment).nullable(),
});
export type AnchorStatus = z.infer<typeof AnchorStatus>;

export interface AnchorSettings {
  autoReply?: boolean;
  capture?: boolean;
  replyEverySec?: number;
  clearRecent?: boolean;
}

export const BuyinStatus = z.object({
  loggedIn: z.boolean(),
  windowOpen: z.boolean(),
  captures: z.number(),
  products: z.number(),
  lastAt: z.string(),
});
export type BuyinStatus = z.infer<typeof BuyinStatus>;

export const UploadReply = z.object({ file: DriveFile, reused: z.boolean() });
export type UploadReply = z.infer<typeof UploadReply>;

// Small answers of single routes.
export const MicPermissionReply = z.object({ micPermission: MicPermission });
export const PreviewReply = z.object({ durationMs: z.number() });
export const PurgeReply = z.object({ deleted: z.number() });
export const GenerateReply = z.object({ total: z.number() });
export const StopReply = z.object({ state: LoopState });
// Why a room's broadcast is stopped, as the server's record of the session keeps it (a broadcast
// stopped for any of these is never resumed by itself): the operator's own stop (the default),
// a sign-out, an update's install, a quit nobody answered. (Records may still hold "schedule",
// which the stop took once: EndReason.)
export const StopReason = z.enum(['operator', 'signout', 'update', 'quit']);
export type StopReason = z.infer<typeof StopReason>;
