// The soak's pure parts: the disk driver's output read as it grows and cut into clips, the
// verdict on the silence between two clips, the clips matched with their starts into transitions
// and silences, and the slope of memory and open files over the samples.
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


// ---- the transitions between clips ----

// A silence the gap rule finds wrong: shorter than the gap, or longer although a clip was waiting.
export interface WrongGap<S extends Start> {
  verdict: 'short' | 'waiting';
  silence: number; // frames
  before: S;
  start: S;
  beforeFrames: number; // the clip before's length
  text: string | undefined; // the clip's text, as its sample names it
}

// Transitions between the clips that have ended so far: each clip is matched, by the text its
// sample names, with the oldest unmatched start of that text; its silence is placed in time by
// its start's arrival (across a new file, from the clip before's start and length). Fed again as
// the starts and the clips grow, it takes up only what came since.
export class Transitions<S extends Start> {
  readonly silences: { from: number; to: number }[] = [];
  readonly transitions: { at: number; exact: boolean }[] = [];
  exact = 0;
  longer = 0;
  wrong = 0;
  skipped = 0; // not judged by the gap rule (across a boundary, or a start unknown)
  unmatched = 0; // clips matched to no start
  longest = 0; // frames, of the silences judged
  private judgedClips = 0;
  private startCursor = 0;
  private readonly byText = new Map<string, S[]>();
  private prevStart: S | null = null;
  private prevFrames = 0;
  private prevValue = 0;
  private held = 0;

  // gap: the player's gap in frames; textOf: the text a clip's sample was made for; boundaries:
  // read as they are at each call; wrong: told of each wrong silence as it is found.
  constructor(
    private readonly gap: number,
    private readonly textOf: (value: number) => string | undefined,
    private readonly boundaries: Boundaries,
    private readonly onWrong: (w: WrongGap<S>) => void,
  ) {}

  take(starts: readonly S[], clips: readonly Clip[]): void {
    for (; this.startCursor < starts.length; this.startCursor++) {
      const s = starts[this.startCursor]!;
      this.byText.set(s.text, [...(this.byText.get(s.text) ?? []), s]);
    }
    for (; this.judgedClips < clips.length; this.judgedClips++) {
      const clip = clips[this.judgedClips]!;
      const text = this.textOf(clip.value);
      // The rest of a clip the lost device cut, played into the new file once it is back: the
      // clip goes on (the silence is placed by the next clip's start).
      if (clip.silenceBefore < 0 && this.prevStart && clip.value === this.prevValue && !this.held) {
        this.held = clip.frames;
        continue;
      }
      const start = text === undefined ? undefined : this.byText.get(text)?.shift();
      if (!start) this.unmatched++;
      const before = this.prevStart;
      const beforeFrames = this.prevFrames;
      const rest = this.held;
      this.held = 0;
      this.prevStart = start ?? null;
      this.prevFrames = clip.frames;
      this.prevValue = clip.value;
      if (!start || !before) continue;
      const s = clip.silenceBefore;
      if (rest) {
        // The device was lost inside the clip before: silent from where its sound stopped to
        // where its rest began.
        const from = before.at + (beforeFrames * 1000) / 48000;
        const to = start.at - ((rest + Math.max(0, s)) * 1000) / 48000;
        if (to > from) this.silences.push({ from, to });
        this.transitions.push({ at: start.at, exact: false });
        continue;
      }
      if (s < 0) {
        // A new file (a new server, or the device opened again): the silence from the times.
        const from = before.at + (beforeFrames * 1000) / 48000;
        if (start.at > from) this.silences.push({ from, to: start.at });
        this.transitions.push({ at: start.at, exact: false });
        continue;
      }
      this.silences.push({ from: start.at - s / 48, to: start.at });
      this.transitions.push({ at: start.at, exact: s === this.gap });
      const v = verdict(s, this.gap, before, start, this.boundaries);
      if (v === 'none') continue;
      if (v === 'skipped') {
        this.skipped++;
        continue;
      }
      this.longest = Math.max(this.longest, s);
      if (v === 'exact') this.exact++;
      else if (v === 'longer') this.longer++;
      else {
        this.wrong++;
        this.onWrong({ verdict: v, silence: s, before, start, beforeFrames, text });
      }
    }
  }
}

// ---- memory and open files per process ----

export interface GrowthSample {
  t: number; // s since live
  epoch: number; // the servers followed so far
  procs: Record<string, { pid: number; own: number; fds: number }>;
}

export interface GrowthOptions {
  warmupS: number; // from the start of the live time
  stretchWarmupS: number; // from the start of each stretch
  viewWarmupS: number; // both, at the least, for the console views' renderer
  stretchMinS: number; // a stretch shorter than this (after its warm-up) has no slope of its own
}

export interface Growth {
  label: string;
  slope: number | null; // MiB an hour
  files: number | null; // open files an hour
  first: number;
  last: number;
  max: number;
  fds: string; // "least–most"
}

// Each process's memory (less file pages) and open files after the warm-up, one slope within each
// stretch (a process started again, or a page reloaded with a new server, begins anew after its
// own warm-up); the console views are not reloaded with a new server, so their stretch is their
// process's life. In the order the labels were first sampled.
export function memoryGrowth(samples: GrowthSample[], o: GrowthOptions): Growth[] {
  const labels = [...new Set(samples.flatMap((s) => Object.keys(s.procs)))];
  const growth: Growth[] = [];
  const fills = (label: string) => label === 'renderer: console view';
  const stretchKey = (label: string, pid: number, epoch: number) => (fills(label) ? `${label}/${pid}` : `${label}/${pid}/${epoch}`);
  const stretchStart = new Map<string, number>();
  for (const s of samples) for (const [l, x] of Object.entries(s.procs)) if (!stretchStart.has(stretchKey(l, x.pid, s.epoch))) stretchStart.set(stretchKey(l, x.pid, s.epoch), s.t);
  for (const label of labels) {
    const warmup = fills(label) ? Math.max(o.warmupS, o.viewWarmupS) : o.warmupS;
    const stretchWarmup = fills(label) ? Math.max(o.stretchWarmupS, o.viewWarmupS) : o.stretchWarmupS;
    const pts = samples
      .filter((s) => s.procs[label] && s.t >= warmup)
      .map((s) => ({ key: stretchKey(label, s.procs[label]!.pid, s.epoch), t: s.t, y: s.procs[label]!.own, f: s.procs[label]!.fds }))
      .filter((x) => x.t - (stretchStart.get(x.key) ?? 0) >= stretchWarmup || (stretchStart.get(x.key) ?? 0) === 0);
    const all = samples.filter((s) => s.procs[label]).map((s) => s.procs[label]!);
    // Stretches too short for a slope of their own are left out.
    const span = new Map<string, [number, number]>();
    for (const x of pts) span.set(x.key, [Math.min(x.t, span.get(x.key)?.[0] ?? x.t), Math.max(x.t, span.get(x.key)?.[1] ?? x.t)]);
    const long = pts.filter((x) => span.get(x.key)![1] - span.get(x.key)![0] >= o.stretchMinS);
    const slope = pooledSlope(long);
    const files = pooledSlope(long.map((x) => ({ key: x.key, t: x.t, y: x.f })));
    growth.push({ label, slope, files, first: all[0]?.own ?? 0, last: all[all.length - 1]?.own ?? 0, max: Math.max(...all.map((x) => x.own)), fds: `${Math.min(...all.map((x) => x.fds))}–${Math.max(...all.map((x) => x.fds))}` });
  }
  return growth;
}
