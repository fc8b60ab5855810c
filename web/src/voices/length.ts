// How long an audio file is at least, read from its own header and frames without decoding it
// (decoding a long file makes the whole of it into samples first): WAV, MP3, AAC (ADTS), MP4 /
// M4A, Ogg (Vorbis, Opus) and WebM / Matroska. null when the file says nothing readable of its
// length (a recorder's WebM names none); what is read never overstates the length.

const text = (b: Uint8Array, at: number, n: number) => String.fromCharCode(...b.subarray(at, at + n));
const u16le = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const u32le = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const u32be = (b: Uint8Array, at: number) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const u64be = (b: Uint8Array, at: number) => u32be(b, at) * 2 ** 32 + u32be(b, at + 4);
const u64le = (b: Uint8Array, at: number) => u32le(b, at + 4) * 2 ** 32 + u32le(b, at);

function wavSeconds(b: Uint8Array): number | null {
  let byteRate = 0;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = text(b, at, 4);
    const size = u32le(b, at + 4);
    if (id === 'fmt ' && at + 20 <= b.length) byteRate = u32le(b, at + 16);
    if (id === 'data') {
      if (byteRate === 0) return null;
      const present = b.length - (at + 8);
      return Math.min(size === 0 ? present : size, present) / byteRate;
    }
    at += 8 + size + (size % 2);
  }
  return null;
}

// MPEG audio frame headers (layers I–III, MPEG 1, 2 and 2.5).
const mpegRates = [
  [11025, 12000, 8000],
  null,
  [22050, 24000, 16000],
  [44100, 48000, 32000],
];
const mpegKbps: Record<string, number[]> = {
  '1-1': [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
  '1-2': [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
  '1-3': [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
  '2-1': [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
  '2-2': [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
  '2-3': [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
};

interface MpegFrame {
  key: number; // version, layer and rate, the same in every frame of a file
  rate: number;
  samples: number;
  length: number;
  mono: boolean;
  v1: boolean;
}

function mpegFrame(b: Uint8Array, at: number): MpegFrame | null {
  if (at + 4 > b.length || b[at] !== 0xff || (b[at + 1] & 0xe0) !== 0xe0) return null;
  const version = (b[at + 1] >> 3) & 3;
  const layer = 4 - ((b[at + 1] >> 1) & 3);
  const rates = mpegRates[version];
  const rateIndex = (b[at + 2] >> 2) & 3;
  const kbpsIndex = b[at + 2] >> 4;
  if (!rates || layer === 4 || rateIndex === 3 || kbpsIndex === 0 || kbpsIndex === 15) return null;
  const v1 = version === 3;
  const rate = rates[rateIndex];
  const bitrate = mpegKbps[`${v1 ? 1 : 2}-${layer}`][kbpsIndex] * 1000;
  const padding = (b[at + 2] >> 1) & 1;
  const samples = layer === 1 ? 384 : layer === 3 && !v1 ? 576 : 1152;
  const length = layer === 1 ? (Math.floor((12 * bitrate) / rate) + padding) * 4 : Math.floor(((samples / 8) * bitrate) / rate) + padding;
  return { key: (b[at + 1] << 8) | (b[at + 2] & 0x0c), rate, samples, length, mono: b[at + 3] >> 6 === 3, v1 };
}

function mpegSeconds(b: Uint8Array, start: number): number | null {
  const first = mpegFrame(b, start);
  if (!first) return null;
  // A VBR file's first frame counts its frames (Xing / Info, or VBRI).
  const xing = start + 4 + (first.v1 ? (first.mono ? 17 : 32) : first.mono ? 9 : 17);
  const tag = text(b, xing, 4);
  if ((tag === 'Xing' || tag === 'Info') && xing + 12 <= b.length && u32be(b, xing + 4) & 1) {
    return (u32be(b, xing + 8) * first.samples) / first.rate;
  }
  if (text(b, start + 36, 4) === 'VBRI' && start + 54 <= b.length) return (u32be(b, start + 50) * first.samples) / first.rate;
  // Otherwise the frames are counted, as far as they follow each other.
  let frames = 0;
  let at = start;
  for (let f: MpegFrame | null = first; f && f.key === first.key && at + f.length <= b.length; f = mpegFrame(b, at)) {
    frames++;
    at += f.length;
  }
  return (frames * first.samples) / first.rate;
}

const adtsRates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];

function adtsSeconds(b: Uint8Array, start: number): number | null {
  const rate = adtsRates[(b[start + 2] >> 2) & 0xf];
  if (!rate) return null;
  let samples = 0;
  for (let at = start; at + 7 <= b.length; ) {
    if (b[at] !== 0xff || (b[at + 1] & 0xf6) !== 0xf0) break;
    const length = ((b[at + 3] & 3) << 11) | (b[at + 4] << 3) | (b[at + 5] >> 5);
    if (length < 7 || at + length > b.length) break;
    samples += 1024 * ((b[at + 6] & 3) + 1);
    at += length;
  }
  return samples / rate;
}

function mp4Seconds(b: Uint8Array): number | null {
  // Boxes: [size, type, …]; the movie header sits in the movie box, at the start or at the end.
  const boxes = (from: number, to: number, visit: (type: string, body: number, end: number) => number | null | undefined) => {
    for (let at = from; at + 8 <= to; ) {
      let size = u32be(b, at);
      let body = at + 8;
      if (size === 1) {
        if (at + 16 > to) return null;
        size = u64be(b, at + 8);
        body = at + 16;
      } else if (size === 0) {
        size = to - at;
      }
      if (size < body - at) return null;
      const end = Math.min(to, at + size);
      const got = visit(text(b, at + 4, 4), body, end);
      if (got !== undefined) return got;
      at += size;
    }
    return null;
  };
  return boxes(0, b.length, (type, body, end) => {
    if (type !== 'moov') return undefined;
    return boxes(body, end, (inner, at) => {
      if (inner !== 'mvhd') return undefined;
      const v1 = b[at] === 1;
      if (at + (v1 ? 32 : 20) > b.length) return null;
      const scale = v1 ? u32be(b, at + 20) : u32be(b, at + 12);
      const duration = v1 ? u64be(b, at + 24) : u32be(b, at + 16);
      // All ones: a length not known.
      if (scale === 0 || duration === (v1 ? 2 ** 64 : 0xffffffff)) return null;
      return duration / scale;
    });
  });
}

function oggSeconds(b: Uint8Array): number | null {
  // The first page's packet names the codec and its rate; the last page's granule is the count
  // of samples (at 48 kHz for Opus, less its pre-skip).
  if (b.length < 28) return null;
  const packet = 27 + b[26];
  let rate = 0;
  let skip = 0;
  if (text(b, packet, 7) === '\x01vorbis') rate = u32le(b, packet + 12);
  else if (text(b, packet, 8) === 'OpusHead') {
    rate = 48000;
    skip = u16le(b, packet + 10);
  }
  if (rate === 0) return null;
  const serial = u32le(b, 14);
  for (let at = b.length - 27; at >= 0; at--) {
    if (b[at] !== 0x4f || text(b, at, 4) !== 'OggS' || u32le(b, at + 14) !== serial) continue;
    // A page where no packet ends says -1: an earlier page says how far the stream got.
    if (u32le(b, at + 6) === 0xffffffff && u32le(b, at + 10) === 0xffffffff) continue;
    return Math.max(0, u64le(b, at + 6) - skip) / rate;
  }
  return null;
}

// EBML's variable-length numbers: an element's id keeps its length marker, a size drops it.
function vint(b: Uint8Array, at: number, keepMarker: boolean): { value: number; length: number; unknown: boolean } | null {
  const first = b[at];
  if (first === undefined || first === 0) return null;
  let length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) length++;
  if (length > 8 || at + length > b.length) return null;
  let value = keepMarker ? first : first & (0xff >> length);
  let ones = value === (0xff >> length);
  for (let i = 1; i < length; i++) {
    value = value * 256 + b[at + i];
    ones = ones && b[at + i] === 0xff;
  }
  return { value, length, unknown: !keepMarker && ones };
}

function webmSeconds(b: Uint8Array): number | null {
  const elements = (from: number, to: number, visit: (id: number, body: number, end: number) => number | null | undefined) => {
    for (let at = from; at < to; ) {
      const id = vint(b, at, true);
      const size = id && vint(b, at + id.length, false);
      if (!id || !size) return null;
      const body = at + id.length + size.length;
      const end = size.unknown ? to : Math.min(to, body + size.value);
      const got = visit(id.value, body, end);
      if (got !== undefined) return got;
      if (size.unknown) return null;
      at = body + size.value;
    }
    return null;
  };
  const uint = (at: number, end: number) => {
    let v = 0;
    for (let i = at; i < end; i++) v = v * 256 + b[i];
    return v;
  };
  return elements(0, b.length, (id, body, end) => {
    if (id === 0x1a45dfa3) return undefined; // the EBML header
    if (id !== 0x18538067) return null; // anything but the segment
    return elements(body, end, (child, at, stop) => {
      if (child === 0x1f43b675) return null; // the first cluster: no info before it
      if (child !== 0x1549a966) return undefined;
      let scale = 1_000_000;
      let duration = -1;
      elements(at, stop, (field, f, fend) => {
        const view = new DataView(b.buffer, b.byteOffset + f, fend - f);
        if (field === 0x2ad7b1) scale = uint(f, fend);
        if (field === 0x4489 && fend - f === 4) duration = view.getFloat32(0);
        if (field === 0x4489 && fend - f === 8) duration = view.getFloat64(0);
        return undefined;
      });
      return duration >= 0 ? (duration * scale) / 1e9 : null;
    });
  });
}

export function headerSeconds(bytes: Uint8Array): number | null {
  const b = bytes;
  if (b.length < 12) return null;
  if (text(b, 0, 4) === 'RIFF' && text(b, 8, 4) === 'WAVE') return wavSeconds(b);
  if (text(b, 4, 4) === 'ftyp') return mp4Seconds(b);
  if (text(b, 0, 4) === 'OggS') return oggSeconds(b);
  if (u32be(b, 0) === 0x1a45dfa3) return webmSeconds(b);
  let start = 0;
  if (text(b, 0, 3) === 'ID3' && b.length >= 10) {
    start = 10 + ((b[6] & 0x7f) << 21) + ((b[7] & 0x7f) << 14) + ((b[8] & 0x7f) << 7) + (b[9] & 0x7f) + (b[5] & 0x10 ? 10 : 0);
  }
  if (b[start] !== 0xff) return null;
  if ((b[start + 1] & 0xf6) === 0xf0) return adtsSeconds(b, start);
  return mpegSeconds(b, start);
}
