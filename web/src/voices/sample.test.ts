import { describe, expect, it } from 'vitest';
import { bytesToBase64, encodeWav, maxSampleBytes, mixToMono, oversizeMessage, sampleFileName } from './sample';

describe('voice samples', () => {
  it('writes the header and clamps and scales the samples', () => {
    const wav = encodeWav([1, -1, 0.5, -0.5, 2, -3], 24000);
    const v = new DataView(wav.buffer);
    expect(wav.length).toBe(44 + 12);
    expect(new TextDecoder().decode(wav.subarray(0, 4))).toBe('RIFF');
    expect(v.getUint32(4, true)).toBe(36 + 12);
    expect(new TextDecoder().decode(wav.subarray(8, 16))).toBe('WAVEfmt ');
    expect([v.getUint32(16, true), v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toStrictEqual([16, 1, 1, 24000, 48000, 2, 16]);
    expect(new TextDecoder().decode(wav.subarray(36, 40))).toBe('data');
    expect(v.getUint32(40, true)).toBe(12);
    expect(Array.from({ length: 6 }, (_, i) => v.getInt16(44 + 2 * i, true))).toStrictEqual([32767, -32768, 16383, -16384, 32767, -32768]);
  });

  it.each([
    [0, ''],
    [20 * 96000 * 4 * 2, ''],
    [maxSampleBytes, ''],
    [maxSampleBytes + 1, '这段音频太大了(32 MB),声音样本只要 10～20 秒,请截取一段再上传,或重新录制。'],
    [3600 * 16000, '这段音频太大了(55 MB),声音样本只要 10～20 秒,请截取一段再上传,或重新录制。'],
    [3600 * 48000 * 2 * 2, '这段音频太大了(659 MB),声音样本只要 10～20 秒,请截取一段再上传,或重新录制。'],
  ])('a source of %i bytes is refused before decoding: %j', (bytes, message) => {
    expect(oversizeMessage(bytes)).toBe(message);
  });

  it('averages the channels', () => {
    const ch = [new Float32Array([1, 0.5]), new Float32Array([0, -0.5])];
    expect(Array.from(mixToMono({ numberOfChannels: 2, length: 2, getChannelData: (c) => ch[c] }))).toStrictEqual([0.5, 0]);
  });

  it('encodes Base64 across runs of 32768 bytes', () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    expect(bytesToBase64(new Uint8Array())).toBe('');
  });

  it.each([
    ['刚才的录音', 'audio/webm;codecs=opus', '声音样本-老板.webm'],
    ['take.MP3', 'audio/mpeg', '声音样本-老板.mp3'],
    ['voice', 'audio/x-wav', '声音样本-老板.wav'],
    ['voice', 'application/octet-stream', '声音样本-老板.wav'],
    ['a.m4a', '', '声音样本-老板.m4a'],
  ])('%s (%s) is saved as %s', (label, type, want) => {
    expect(sampleFileName('老板', { label, blob: { type } })).toBe(want);
  });
});
