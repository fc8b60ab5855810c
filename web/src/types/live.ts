// The live loop as the pages read it: its snapshot, its health and the live events.
import { z } from 'zod';
import { Broadcast } from './records';

export const LoopState = z.enum(['idle', 'preparing', 'running', 'stopping']);
export type LoopState = z.infer<typeof LoopState>;

export const HealthLevel = z.enum(['ok', 'warn', 'critical']);
export type HealthLevel = z.infer<typeof HealthLevel>;

export const Health = z.object({
  level: HealthLevel,
  code: z.string(), // "audio_unavailable", "tts_failing", "audio_device_lost", "stalled", "voice_fallback", "panic", "output_not_captured"; "ok"
  message: z.string(),
  since: z.number(),
});
export type Health = z.infer<typeof Health>;

export const Current = z.object({
  state: LoopState,
  roomId: z.string(),
  sessionId: z.string(),
  productId: z.string(),
  hostId: z.string(),
  paused: z.boolean(),
  startedAt: z.number(),
  sentences: z.number(),
  health: Health,
  // The broadcast the live session is part of (its first start, segments, resumes and totals so
  // far); null while none is live. startedAt and sentences above stay the session's own.
  broadcast: Broadcast.nullable(),
});
export type Current = z.infer<typeof Current>;

// One frame of the WebSocket.
export const LiveEvent = z.object({ type: z.string(), payload: z.unknown() });
export type LiveEvent = z.infer<typeof LiveEvent>;

export const LiveProduct = z.object({ roomId: z.string(), productId: z.string() });
export type LiveProduct = z.infer<typeof LiveProduct>;

export const CommentOutcome = z.object({
  user: z.string(),
  text: z.string(),
  status: z.enum(['replied', 'skipped', 'skipped-busy', 'failed']),
  reply: z.string().optional(),
  reason: z.string().optional(),
});
export type CommentOutcome = z.infer<typeof CommentOutcome>;

// The payload of "insert.failed": an inserted line that was not spoken, and why.
export const InsertFailed = z.object({ insertId: z.string(), reason: z.string() });
export type InsertFailed = z.infer<typeof InsertFailed>;
