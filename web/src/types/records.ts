// The server's stored records as the pages receive and send them: shop records, the settings
// record, the cloud account and the cloud drive. Each schema is the record's shape (its keys
// exactly as the server writes them); the type of the same name is what the pages use. The
// schemas are checked against real answers of the server by the end-to-end suite; the pages
// import only the types.
import { z } from 'zod';

// A list the server writes as null when it is empty.
export const listOrNull = <T extends z.ZodType>(item: T) => z.array(item).nullable();

export const Product = z.object({
  id: z.string(), // "p-…" typed in, "buyin-…" imported from the selection cart
  title: z.string(),
  sellingPoints: z.string(),
  price: z.string(), // shown after "¥"
  notes: z.string(),
  image: z.string(), // an image URL, "cloud:" and a drive file id, or empty
});
export type Product = z.infer<typeof Product>;

export const PersonaKind = z.enum(['seller', 'brand', 'seeding', 'expert', 'dialect', 'looks']);

// A virtual host.
export const ScriptRule = z.object({
  id: z.string(),
  name: z.string(),
  template: z.string(),
  enabled: z.boolean(),
  voice: z.string(),
  ttsPreset: z.string(),
  ttsStyle: z.string(),
  kind: z.string(),
  gender: z.string(),
  age: z.string(),
  category: z.string(),
  group: z.string(),
});
export type ScriptRule = z.infer<typeof ScriptRule>;

export const ClonedVoice = z.object({
  id: z.string(),
  name: z.string(),
  voiceId: z.string(),
  targetModel: z.string(),
  provider: z.enum(['cloud', 'dashscope']),
  sampleSeconds: z.number(),
  note: z.string(),
  createdAt: z.string(), // RFC 3339
});
export type ClonedVoice = z.infer<typeof ClonedVoice>;

export const LoopMode = z.enum(['sequence', 'focus']);

export const Room = z.object({
  id: z.string(),
  name: z.string(),
  category: z.string(),
  douyinAccount: z.string(),
  plannedAt: z.number(), // Unix ms; 0 for none
  theme: z.string(),
  loopMode: LoopMode,
  hostIds: z.array(z.string()), // the first is the lead host; never null
  createdAt: z.number(),
  updatedAt: z.number(),
});
export type Room = z.infer<typeof Room>;

export const RoomProduct = z.object({
  productId: z.string(),
  position: z.number(),
  isFocus: z.boolean(),
});
export type RoomProduct = z.infer<typeof RoomProduct>;

export const RoomScriptLine = z.object({
  id: z.string(),
  productId: z.string(),
  position: z.number(),
  type: z.string(),
  text: z.string(),
});
export type RoomScriptLine = z.infer<typeof RoomScriptLine>;

export const SessionStatus = z.enum(['live', 'ended', 'failed']);

export const LiveSession = z.object({
  id: z.string(),
  roomId: z.string(),
  hostId: z.string(),
  startedAt: z.number(),
  endedAt: z.number(), // 0 while the session runs
  status: SessionStatus,
  failReason: z.string(),
  output: z.enum(['pc', 'phone']),
  deviceId: z.string(),
  sentences: z.number(),
});
export type LiveSession = z.infer<typeof LiveSession>;

// One broadcast: a start and the automatic resumes that continued it after the server's death,
// each resume a session of its own (a segment), as the server groups them by their records' links.
export const Broadcast = z.object({
  id: z.string(), // its first segment's session
  roomId: z.string(),
  startedAt: z.number(), // its first start
  endedAt: z.number(), // its last end (a segment's end is its record's end when it has one); 0 while live
  status: SessionStatus, // its last segment's
  failReason: z.string(), // its last segment's
  segments: z.number().int(),
  resumes: z.number().int(), // segments - 1
  sessionIds: z.array(z.string()), // first start first
  sentences: z.number(),
  // From its first start to its last end, to the answer's time while live: the time between a
  // death and its resume counts (the stream stayed on air without a voice), and is gapMs.
  durationMs: z.number(),
  gapMs: z.number(),
});
export type Broadcast = z.infer<typeof Broadcast>;

export const InteractionEvent = z.object({
  kind: z.enum(['normal', 'pause']),
  text: z.string(),
  user: z.string().optional(),
  source: z.string().optional(),
  event: z.string().optional(),
});
export type InteractionEvent = z.infer<typeof InteractionEvent>;

// The answer to an interaction: the id the line's "speaking.sentence" and "insert.failed" carry.
export const InsertReply = z.object({ insertId: z.string() });
export type InsertReply = z.infer<typeof InsertReply>;

// What the server had to mend by itself at start-up (a damaged file moved aside), until dismissed.
export const Notice = z.object({
  id: z.string(),
  message: z.string(),
  copy: z.string(), // where the damaged file was kept
  at: z.number(),
});
export type Notice = z.infer<typeof Notice>;

// The settings record.
export const Config = z.object({
  llmBaseUrl: z.string(),
  llmApiKey: z.string(),
  llmModel: z.string(),
  ttsProvider: z.string(),
  ttsAppId: z.string(),
  ttsToken: z.string(), // the DashScope API key
  ttsSecret: z.string(),
  ttsStyle: z.string(),
  ttsPreset: z.string(),
  ttsVoice: z.string(),
  ttsModel: z.string(),
  defaultDeviceId: z.string(),
  queueLowWatermark: z.number().int(),
  segmentGapMs: z.number().int(),
});
export type Config = z.infer<typeof Config>;

export const ConfigReply = Config.extend({ cloudVoiceClone: z.boolean() });
export type ConfigReply = z.infer<typeof ConfigReply>;

// This machine's preferences, kept apart from the settings record.
export const Preferences = z.object({
  speechCacheLimitMB: z.number().int(), // the speech cache's bound, in MB (MiB)
  autoResume: z.boolean(), // a broadcast that ended unexpectedly starts again by itself
});
export type Preferences = z.infer<typeof Preferences>;

// The space the speech cache and the drive's download cache take, with their bounds.
export const CacheUsage = z.object({
  speech: z.object({ usedBytes: z.number().int(), limitBytes: z.number().int(), files: z.number().int() }),
  drive: z.object({ usedBytes: z.number().int(), limitBytes: z.number().int() }),
});
export type CacheUsage = z.infer<typeof CacheUsage>;

// The cloud account's state.
export const Status = z.object({
  required: z.boolean(),
  logged_in: z.boolean(),
  oem: z.string(),
  phone: z.string(),
});
export type Status = z.infer<typeof Status>;

export const Account = z.object({
  logged_in: z.boolean(),
  username: z.string(),
  display_name: z.string(),
  email: z.string(),
  quota: z.number(), // credit balance
  used_quota: z.number(),
  request_count: z.number(),
  error: z.string().optional(),
});
export type Account = z.infer<typeof Account>;

export const Model = z.object({
  id: z.string(),
  label: z.string(),
  category: z.string(), // "文本" or "语音"
  capabilities: listOrNull(z.string()),
});
export type Model = z.infer<typeof Model>;

// A cloud drive file, with the drive's own keys.
export const DriveFile = z.object({
  id: z.string(),
  app: z.string(),
  name: z.string(),
  size: z.number(),
  mime: z.string(),
  kind: z.string(), // "image", "video", "audio", "text" or "other"
  sha256: z.string(),
  status: z.string(),
  created_at: z.string(),
});
export type DriveFile = z.infer<typeof DriveFile>;

export const Page = z.object({
  page: z.number(),
  page_size: z.number(),
  total: z.number(),
  items: listOrNull(DriveFile),
});
export type Page = z.infer<typeof Page>;

export const Plan = z.object({
  id: z.string(),
  label: z.string(),
  bytes: z.number(),
  months: z.number(),
  credits: z.number(),
});
export type Plan = z.infer<typeof Plan>;

export const Grant = z.object({
  bytes: z.number(),
  starts_at: z.string(),
  expires_at: z.string(),
});
export type Grant = z.infer<typeof Grant>;

export const Quota = z.object({
  used_bytes: z.number(),
  usage_by_app: z.record(z.string(), z.number()).nullable(),
  quota_bytes: z.number(),
  base_bytes: z.number(),
  extra_bytes: z.number(),
  plans: listOrNull(Plan),
  grants: listOrNull(Grant),
});
export type Quota = z.infer<typeof Quota>;
