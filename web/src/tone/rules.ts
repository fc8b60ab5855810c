// The speech rules of every voice and style picker: the sample lines, the preview arguments of a
// tone, how long a preview button stays in its playing state and the display texts of a preset
// and a voice.
import type { Preset, Voice } from '../types';

export interface SpeechOptions {
  presets: Preset[];
  voices: Voice[];
  cloneOnly: boolean;
}

export const emptySpeechOptions: SpeechOptions = Object.freeze({ presets: [], voices: [], cloneOnly: false }) as SpeechOptions;

// The speech fields of a host and of the global settings. Empty voice or preset: the global
// default; the preset "custom" means own instructions in ttsStyle.
export interface Tone {
  voice: string;
  ttsPreset: string;
  ttsStyle: string;
}

export const customPreset = 'custom';

export interface SampleLine {
  type: string;
  text: string;
}

export const SampleLines: readonly SampleLine[] = [
  { type: '开场', text: '哈喽哈喽，欢迎刚进直播间的宝子们，今天这一场福利真的给到位了，先别划走，听我说完。' },
  { type: '留人', text: '刚来的宝宝先停一停，三分钟，就三分钟，我把这个东西给你讲明白，不合适你再走。' },
  { type: '卖点', text: '你看这个面料，亲肤透气，洗了十次都不变形，这个版型显瘦，肉肉女生穿上去也特别好看。' },
  { type: '价格', text: '这一套在外面专柜卖一百九十九，今天直播间，不要一百九，不要九十九，只要五十九块九。' },
  { type: '逼单', text: '库存只剩最后三十单，拍完就没有了，想要的宝宝现在直接点一号链接，三、二、一，上车！' },
  { type: '互动', text: '小雨宝宝问能不能买两件，可以的，两件还能再便宜五块，直接拍两件就行。' },
];

export interface TonePreview {
  voice: string;
  preset?: string;
  instructions?: string;
}

// The voice, preset and instructions keys of a preview request; the caller adds text and type.
export function previewRequest(tone: Tone): TonePreview {
  if (tone.ttsPreset === customPreset) return { voice: tone.voice, preset: customPreset, instructions: tone.ttsStyle };
  if (tone.ttsPreset !== '') return { voice: tone.voice, preset: tone.ttsPreset };
  return { voice: tone.voice };
}

// How long a preview keeps its button playing: the clip's length and a little, or, when the
// server could not tell it, 200 ms a character within 1.2 to 12 s.
export function previewHoldMs(durationMs: number, text: string): number {
  if (durationMs > 0) return durationMs + 300;
  const chars = Array.from(text.trim()).length;
  return Math.min(12000, Math.max(1200, Math.round(chars * 200)));
}

// Settles once a preview's line has been heard (previewHoldMs after its answer), so that a
// preview run as an action stays busy while its line plays.
export function untilHeard(durationMs: number, text: string): Promise<void> {
  return new Promise((done) => setTimeout(done, previewHoldMs(durationMs, text)));
}

export function presetLabel(options: SpeechOptions, id: string): string {
  if (id === '') return '跟随全局默认';
  if (id === customPreset) return '自定义语气';
  return options.presets.find((p) => p.id === id)?.name ?? id;
}

// The part of a voice label before its first " · ".
export function shortName(label: string): string {
  const at = label.indexOf(' · ');
  return at < 0 ? label : label.slice(0, at);
}

export function voiceShortLabel(options: SpeechOptions, id: string): string {
  if (id === '') return '默认音色';
  const v = options.voices.find((x) => x.id === id);
  return v ? shortName(v.label) : id;
}

export const isClonedVoice = (v: Voice) => v.label.includes('克隆音色');

// The preset the picker shows and previews with: the tone's own, else the first preset, else
// own instructions.
export function effectivePreset(tone: Tone, presets: readonly Preset[]): string {
  if (tone.ttsPreset !== '') return tone.ttsPreset;
  return presets[0]?.id ?? customPreset;
}

// The tone after choosing a preset in the picker: a switch to own instructions with none
// written yet starts from the instruction of the preset shown before.
export function choosePreset(tone: Tone, shown: string, chosen: string, presets: readonly Preset[]): Tone {
  if (chosen === customPreset && tone.ttsStyle.trim() === '') {
    const before = presets.find((p) => p.id === shown);
    if (before) return { ...tone, ttsPreset: chosen, ttsStyle: before.instruction };
  }
  return { ...tone, ttsPreset: chosen };
}
