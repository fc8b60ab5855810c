// Voice samples in the web view: decoding any audio the engine reads, resampling to 24 kHz mono
// and writing the 16-bit WAV file the server sends on for cloning.
import { headerSeconds } from './length';

export const sampleRate = 24000;
export const minSeconds = 10;
export const maxSeconds = 20;
export const recordStopSeconds = 19.5;
// The largest source taken for decoding: 20 s of stereo 32-bit audio at 96 kHz (15 MB) stays
// well below it, while a long recording (an hour of stereo decodes to about 1.3 GB of samples;
// as an MP3 at 128 kbit/s it is 55 MB) is refused before the page reads it.
export const maxSampleBytes = 32 * 1024 * 1024;

// Why a source of this many bytes is refused before decoding, or '' when it may be decoded.
export function oversizeMessage(bytes: number): string {
  if (bytes <= maxSampleBytes) return '';
  return `这段音频太大了(${Math.round(bytes / (1024 * 1024))} MB),声音样本只要 ${minSeconds}～${maxSeconds} 秒,请截取一段再上传,或重新录制。`;
}

// The longest source decoded: its header says how long it is at least (a long file at a low bit
// rate stays small in bytes, and decoding makes all of it into samples first). Longer than a
// sample may be, with room to spare, so that an estimate never refuses a good one.
export const maxHeaderSeconds = 60;

// Why a source whose header gives it this length is refused before decoding, or ''.
export function overlongMessage(seconds: number | null): string {
  if (seconds === null || !(seconds > maxHeaderSeconds)) return '';
  const length = seconds < 120 ? `${Math.floor(seconds)} 秒` : `${Math.floor(seconds / 60)} 分钟`;
  return `这段音频有 ${length}长,声音样本只要 ${minSeconds}～${maxSeconds} 秒,请截取一段再上传,或重新录制。`;
}

// A source refused before it is decoded; its message is the whole text to show.
export class SampleRefused extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'SampleRefused';
  }
}

export function encodeWav(samples: ArrayLike<number>, rate: number): Uint8Array {
  const dataLength = samples.length * 2;
  const out = new Uint8Array(44 + dataLength);
  const v = new DataView(out.buffer);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i));
  };
  text(0, 'RIFF');
  v.setUint32(4, 36 + dataLength, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, dataLength, true);
  for (let i = 0; i < samples.length; i++) {
    const raw = Number(samples[i]);
    const s = Number.isNaN(raw) ? 0 : Math.max(-1, Math.min(1, raw));
    v.setInt16(44 + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return out;
}

export interface ChannelBuffer {
  numberOfChannels: number;
  length: number;
  getChannelData(channel: number): Float32Array;
}

export function mixToMono(buffer: ChannelBuffer): Float32Array {
  const n = buffer.numberOfChannels;
  if (n === 1) return buffer.getChannelData(0);
  const out = new Float32Array(buffer.length);
  for (let c = 0; c < n; c++) {
    const d = buffer.getChannelData(c);
    for (let i = 0; i < out.length; i++) out[i] += d[i];
  }
  for (let i = 0; i < out.length; i++) out[i] /= n;
  return out;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  for (let at = 0; at < bytes.length; at += 32768) {
    text += String.fromCharCode(...bytes.subarray(at, at + 32768));
  }
  return btoa(text);
}

const typeExtensions: Record<string, string> = {
  'audio/wav': 'wav',
  'audio/x-wav': 'wav',
  'audio/mpeg': 'mp3',
  'audio/mp4': 'm4a',
  'audio/aac': 'aac',
  'audio/ogg': 'ogg',
  'audio/webm': 'webm',
};

export function sampleFileName(voiceName: string, sample: { label: string; blob: { type: string } }): string {
  const own = /\.([A-Za-z0-9]{2,5})$/.exec(sample.label)?.[1];
  const type = sample.blob.type.split(';')[0].trim().toLowerCase();
  const ext = own ?? typeExtensions[type] ?? 'wav';
  return `声音样本-${voiceName}.${ext.toLowerCase()}`;
}

export interface DecodedSample {
  bytes: Uint8Array;
  seconds: number;
}

export const noDecoderMessage = '当前环境不支持音频解码';

export async function decodeSample(blob: Blob): Promise<DecodedSample> {
  const w = globalThis as unknown as { AudioContext?: typeof AudioContext; OfflineAudioContext?: typeof OfflineAudioContext };
  if (!w.AudioContext || !w.OfflineAudioContext) throw new Error(noDecoderMessage);
  const bytes = await blob.arrayBuffer();
  const overlong = overlongMessage(headerSeconds(new Uint8Array(bytes)));
  if (overlong) throw new SampleRefused(overlong);
  const ctx = new w.AudioContext();
  try {
    const decoded = await ctx.decodeAudioData(bytes);
    const seconds = decoded.duration;
    const frames = Math.max(1, Math.ceil(seconds * sampleRate));
    const offline = new w.OfflineAudioContext(1, frames, sampleRate);
    const src = offline.createBufferSource();
    src.buffer = decoded;
    src.connect(offline.destination);
    src.start(0);
    const rendered = await offline.startRendering();
    return { bytes: encodeWav(mixToMono(rendered), sampleRate), seconds };
  } finally {
    void ctx.close().catch(() => {});
  }
}

// Seconds to one decimal, half up.
export const oneDecimal = (s: number) => Math.round(s * 10) / 10;
