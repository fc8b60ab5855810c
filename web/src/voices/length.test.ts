import { describe, expect, it } from 'vitest';
import { headerSeconds } from './length';
import { overlongMessage } from './sample';

const ascii = (s: string) => Array.from(s, (c) => c.charCodeAt(0));
const le32 = (n: number) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >>> 24) & 0xff];
const be32 = (n: number) => le32(n).reverse();
const bytes = (...parts: (number[] | Uint8Array)[]) => Uint8Array.from(parts.flatMap((p) => Array.from(p)));
const zeros = (n: number) => new Uint8Array(n);

// A WAV header of a byte rate, declaring `declared` bytes of data, followed by `present` of them.
const wav = (byteRate: number, declared: number, present: number) =>
  bytes(ascii('RIFF'), le32(36 + declared), ascii('WAVEfmt '), le32(16), [1, 0, 1, 0], le32(byteRate), le32(byteRate), [1, 0, 8, 0], ascii('data'), le32(declared), zeros(present));

// MPEG 1 layer III, 32 kbit/s, 44.1 kHz, mono: 104 bytes and 1152 samples a frame.
const mp3Frame = () => bytes([0xff, 0xfb, 0x10, 0xc0], zeros(100));
const mp3 = (frames: number) => bytes(...Array.from({ length: frames }, mp3Frame));
// Its first frame counting the frames (Xing), after the side information of a mono frame.
const xing = (frames: number) => bytes([0xff, 0xfb, 0x10, 0xc0], zeros(17), ascii('Xing'), be32(1), be32(frames), zeros(104 - 33));
const id3 = (size: number) => bytes(ascii('ID3'), [4, 0, 0], [0, 0, (size >> 7) & 0x7f, size & 0x7f], zeros(size));

// ADTS frames of 100 bytes, 44.1 kHz, 1024 samples each.
const adts = (frames: number) => bytes(...Array.from({ length: frames }, () => bytes([0xff, 0xf1, 0x50, 0x80, 12, 0x9f, 0xfc], zeros(93))));

const box = (type: string, ...body: (number[] | Uint8Array)[]) => {
  const b = bytes(...body);
  return bytes(be32(8 + b.length), ascii(type), b);
};
const m4a = (scale: number, duration: number, moovFirst: boolean) => {
  const moov = box('moov', box('mvhd', [0, 0, 0, 0], be32(0), be32(0), be32(scale), be32(duration), zeros(80)));
  const mdat = box('mdat', zeros(1000));
  return bytes(box('ftyp', ascii('M4A '), be32(0)), ...(moovFirst ? [moov, mdat] : [mdat, moov]));
};

const oggPage = (type: number, granule: number, serial: number, packet: number[]) =>
  bytes(ascii('OggS'), [0, type], le32(granule % 2 ** 32), le32(Math.floor(granule / 2 ** 32)), le32(serial), le32(0), le32(0), packet.length ? [1, packet.length] : [0], packet);
const vorbis = (rate: number, samples: number) =>
  bytes(oggPage(2, 0, 7, [1, ...ascii('vorbis'), 0, 0, 0, 0, 1, ...le32(rate), ...Array(12).fill(0)]), zeros(500), oggPage(4, samples, 7, []));
const opus = (skip: number, samples: number) =>
  bytes(oggPage(2, 0, 9, [...ascii('OpusHead'), 1, 1, skip & 0xff, skip >> 8, ...le32(48000), 0, 0, 0]), zeros(500), oggPage(4, samples + skip, 9, []));

// WebM: the EBML header, a segment of unknown size, its info (with or without a duration in ms) and a cluster.
const float64 = (v: number) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setFloat64(0, v);
  return Array.from(b);
};
const webm = (durationMs: number | null) => {
  const info = [0x2a, 0xd7, 0xb1, 0x83, 0x0f, 0x42, 0x40, ...(durationMs === null ? [] : [0x44, 0x89, 0x88, ...float64(durationMs)])];
  return bytes(
    [0x1a, 0x45, 0xdf, 0xa3, 0x87, 0x42, 0x82, 0x84, ...ascii('webm')],
    [0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff],
    [0x15, 0x49, 0xa9, 0x66, 0x80 | info.length, ...info],
    [0x1f, 0x43, 0xb6, 0x75, 0x84, 0, 0, 0, 0],
  );
};

describe('the length an audio file gives itself', () => {
  it.each<[string, Uint8Array, number | null]>([
    ['a WAV: its data over its byte rate', wav(8000, 4_800_000, 4_800_000), 600],
    ['a WAV cut short: the data that is there', wav(8000, 4_800_000, 80_000), 10],
    ['an MP3 without a frame count: its frames counted', mp3(383), (383 * 1152) / 44100],
    ['an MP3 after its ID3 tag', bytes(id3(300), mp3(10)), (10 * 1152) / 44100],
    ['an MP3 whose first frame counts the frames', xing(100_000), (100_000 * 1152) / 44100],
    ['an MP3 frame followed by something else', bytes(mp3(1), ascii('not a frame at all')), 1152 / 44100],
    ['AAC frames', adts(431), (431 * 1024) / 44100],
    ['an M4A with its movie box first', m4a(44100, 44100 * 3600, true), 3600],
    ['an M4A with its movie box last', m4a(1000, 12_500, false), 12.5],
    ['an M4A of a length not known', m4a(1000, 0xffffffff, true), null],
    ['an Ogg Vorbis', vorbis(44100, 44100 * 600), 600],
    ['an Ogg Opus, less its pre-skip', opus(312, 48000 * 30), 30],
    ['a WebM with a duration', webm(3_600_000), 3600],
    ["a recorder's WebM, without one", webm(null), null],
    ['not audio', bytes(ascii('this is not audio at all')), null],
    ['nothing', new Uint8Array(), null],
  ])('%s', (_name, file, seconds) => {
    const got = headerSeconds(file);
    if (seconds === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(seconds, 6);
  });

  it.each([
    [null, ''],
    [20.5, ''],
    [60, ''],
    [61.9, '这段音频有 61 秒长,声音样本只要 10～20 秒,请截取一段再上传,或重新录制。'],
    [3600, '这段音频有 60 分钟长,声音样本只要 10～20 秒,请截取一段再上传,或重新录制。'],
  ])('a source of %j seconds is refused before decoding: %j', (seconds, message) => {
    expect(overlongMessage(seconds)).toBe(message);
  });
});
