// Speech and audio output as the pages see them: playback devices, playback events, speaking
// presets and voices.
import { z } from 'zod';

export const DeviceKind = z.enum(['virtual', 'wired', 'builtin', 'other']);
export type DeviceKind = z.infer<typeof DeviceKind>;

export const Device = z.object({
  id: z.string(),
  name: z.string(),
  default: z.boolean(),
  kind: DeviceKind,
});
export type Device = z.infer<typeof Device>;

export const PlaybackEvent = z.object({
  type: z.enum(['sentence.start', 'sentence.end', 'device.lost', 'device.restored']),
  text: z.string(),
  queueSize: z.number(),
});
export type PlaybackEvent = z.infer<typeof PlaybackEvent>;

// The payload of "speaking.sentence": the clip that starts, the product whose script line it is
// ("" for a clip of no product: an answer, an inserted line, a test tone), and for an inserted
// line the id its post was answered with.
export const SpeakingSentence = PlaybackEvent.extend({ productId: z.string(), insertId: z.string().optional() });
export type SpeakingSentence = z.infer<typeof SpeakingSentence>;

export const Preset = z.object({
  id: z.string(),
  name: z.string(),
  desc: z.string(),
  instruction: z.string(),
});
export type Preset = z.infer<typeof Preset>;

export const Voice = z.object({ id: z.string(), label: z.string() });
export type Voice = z.infer<typeof Voice>;

export const TtsOptions = z.object({
  presets: z.array(Preset),
  voices: z.array(Voice).nullable(), // null when there are none
  cloneOnly: z.boolean(),
});
export type TtsOptions = z.infer<typeof TtsOptions>;
