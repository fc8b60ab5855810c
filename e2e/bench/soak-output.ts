// The soak's pure parts: the disk driver's output read as it grows and cut into clips, the
// verdict on the silence between two clips, and the slope of memory over the samples.
import { closeSync, openSync, readSync, statSync } from 'node:fs';

// A clip's start as the server's WebSocket told it, with its arrival time.
export interface Start {
  text: string;
  queueSize: number;
  at: number;
}

// Which transitions count: [from, to] in ms, the pauses and kills no gap is judged across.
export type Boundaries = [number, number][];

// ---- the disk driver's output, read as it grows ----

export interface Clip {
  value: number;
  frames: number;
  silenceBefore: number; // frames of silence between the clip before and this one; -1: none (first, or after a restart of the file or a reopened device)
}

export class Output {
  readonly clips: Clip[] = [];
  pos = 0;
  restarts = 0;
  mismatched = 0;
  private cur = { value: 0, frames: 0 };
  // Frames of silence since the last clip; -1 while no clip came since the file began.
  private silence = -1;
  private carry = Buffer.alloc(0);
  // After the server opened its device again: the file's length then, which the new device's
  // writes must pass before the file is read anew (null: no such wait).
  private holeEnd: number | null = null;

  constructor(private readonly path: string) {}

  // The server opened its output device again (a room's start selects its device): the disk
  // driver opens the file anew, from its start, and the device before it, closing, writes its
  // last buffered bytes at its own, later offset, so the file keeps its length with zeros ahead
  // of the new writes until they pass it. Read then, those zeros would be a silence, and what the
  // new device writes over them later would be missed: nothing is read until the file has grown
  // past that length, and then it is read anew from its start.
  reopened(): void {
    try {
      this.holeEnd = statSync(this.path).size;
    } catch {
      this.holeEnd = 0;
    }
  }

  scan(): void {
    let size = 0;
    try {
      size = statSync(this.path).size;
    } catch {
      return;
    }
    if (this.holeEnd !== null) {
      if (size <= this.holeEnd) return;
      this.holeEnd = null;
      this.restart();
    }
    if (size < this.pos) this.restart(); // a new server opened the file anew
    if (size === this.pos) return;
    const fd = openSync(this.path, 'r');
    try {
      const buf = Buffer.alloc(Math.min(size - this.pos, 16 << 20));
      while (this.pos < size) {
        const got = readSync(fd, buf, 0, Math.min(buf.length, size - this.pos), this.pos);
        if (got <= 0) break;
        this.pos += got;
        this.feed(buf.subarray(0, got));
      }
    } finally {
      closeSync(fd);
    }
  }

  // The file begins anew: a clip in flight ends there, a silence counts for none.
  private restart(): void {
    this.endRun();
    this.silence = -1;
    this.carry = Buffer.alloc(0);
    this.pos = 0;
    this.restarts++;
  }

  private feed(b: Buffer): void {
    const data = this.carry.length ? Buffer.concat([this.carry, b]) : b;
    const whole = data.length - (data.length % 4);
    for (let i = 0; i < whole; i += 4) {
      const l = data.readInt16LE(i);
      if (l !== data.readInt16LE(i + 2)) this.mismatched++;
      if (this.cur.frames > 0 && this.cur.value === l) this.cur.frames++;
      else {
        this.endRun();
        this.cur = { value: l, frames: 1 };
      }
    }
    this.carry = Buffer.from(data.subarray(whole));
  }

  // A run has ended: a silence after a clip is held for the next clip; a clip is kept with the
  // silence before it (0 when it follows a clip of another sample at once).
  private endRun(): void {
    const r = this.cur;
    this.cur = { value: 0, frames: 0 };
    if (r.frames === 0) return;
    if (r.value === 0) {
      if (this.silence >= 0) this.silence += r.frames;
      return;
    }
    this.clips.push({ value: r.value, frames: r.frames, silenceBefore: this.silence });
    this.silence = 0;
  }

  // Clips whose end is in the file (the one still growing left out).
  complete(): number {
    return this.clips.length;
  }
}

// The silence (in frames; -1: none, as for a file's first clip) before the clip whose start is
// start, the clip before having started at before: "none" when there is no silence to judge,
// "skipped" when a start is unknown or a pause or kill lies across, else exactly the gap, longer
// with no clip waiting (speech did not keep up), shorter than the gap, or longer although the
// player had the next clip waiting.
export type Verdict = 'none' | 'skipped' | 'exact' | 'longer' | 'short' | 'waiting';

export function verdict(silence: number, gap: number, before: Start | undefined, start: Start | undefined, boundaries: Boundaries): Verdict {
  if (silence < 0) return 'none';
  if (!before || !start || boundaries.some(([a, b]) => a <= start.at && b >= before.at)) return 'skipped';
  if (silence === gap) return 'exact';
  if (silence < gap) return 'short';
  return before.queueSize >= 1 ? 'waiting' : 'longer';
}

// The slope of RSS in MiB per hour, one line fitted within each (pid, epoch) stretch after the
// warm-up, sharing its slope: Σ(t − t̄)(y − ȳ) / Σ(t − t̄)² over the stretches.
export function pooledSlope(points: { key: string; t: number; y: number }[]): number | null {
  const groups = new Map<string, { t: number; y: number }[]>();
  for (const p of points) groups.set(p.key, [...(groups.get(p.key) ?? []), p]);
  let num = 0;
  let den = 0;
  for (const g of groups.values()) {
    if (g.length < 3) continue;
    const mt = g.reduce((s, p) => s + p.t, 0) / g.length;
    const my = g.reduce((s, p) => s + p.y, 0) / g.length;
    for (const p of g) {
      num += (p.t - mt) * (p.y - my);
      den += (p.t - mt) ** 2;
    }
  }
  return den > 0 ? (num / den) * 3600 : null;
}

