// @vitest-environment node
import { appendFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { memoryGrowth, Output, pooledSlope, Transitions, verdict, type Clip, type GrowthSample, type Start, type WrongGap } from './soak-output';

// Stereo s16 frames: [sample, frames] runs, both channels alike unless said.
const frames = (runs: [number, number][], right?: number) => {
  const total = runs.reduce((n, [, f]) => n + f, 0);
  const b = Buffer.alloc(total * 4);
  let i = 0;
  for (const [v, f] of runs) {
    for (let k = 0; k < f; k++, i += 4) {
      b.writeInt16LE(v, i);
      b.writeInt16LE(right ?? v, i + 2);
    }
  }
  return b;
};

let dir = '';
afterEach(() => rmSync(dir, { recursive: true, force: true }));
const file = () => {
  dir = mkdtempSync(join(tmpdir(), 'soak-output-'));
  return join(dir, 'out.raw');
};

describe('the disk output read as it grows', () => {
  it('cuts clips with the silence before each, across reads that split a frame and a run', () => {
    const f = file();
    const all = frames([[0, 5], [1000, 10], [0, 4], [1001, 7], [0, 4], [1002, 3], [1003, 2], [0, 9]]);
    writeFileSync(f, all.subarray(0, 31)); // mid-frame, mid-run
    const o = new Output(f);
    o.scan();
    appendFileSync(f, all.subarray(31));
    o.scan();
    // The last clip still grows until a run after it begins.
    expect(o.clips).toEqual([
      { value: 1000, frames: 10, silenceBefore: -1 },
      { value: 1001, frames: 7, silenceBefore: 4 },
      { value: 1002, frames: 3, silenceBefore: 4 },
      { value: 1003, frames: 2, silenceBefore: 0 },
    ]);
    expect(o.mismatched).toBe(0);
  });

  it('begins anew when a new server opens the file again, and counts frames whose channels differ', () => {
    const f = file();
    writeFileSync(f, frames([[1000, 10], [0, 4], [1001, 50]]));
    const o = new Output(f);
    o.scan();
    writeFileSync(f, frames([[0, 3], [1002, 5], [0, 4]]));
    o.scan();
    appendFileSync(f, frames([[7, 2]], 8));
    o.scan();
    expect(o.restarts).toBe(1);
    expect(o.clips.map((c) => [c.value, c.frames, c.silenceBefore])).toEqual([
      [1000, 10, -1],
      [1001, 50, 4], // cut by the restart
      [1002, 5, -1], // no silence counts across the restart
    ]);
    expect(o.mismatched).toBe(2);
  });
});

describe('the disk output across a device opened again', () => {
  it("reads none of the old device's length as silence, and nothing the new device writes is missed", () => {
    const f = file();
    writeFileSync(f, frames([[0, 20]])); // the device before, idle
    const o = new Output(f);
    o.scan();
    // The new device writes from the start; the old one's last bytes landed at its own offset.
    writeFileSync(f, Buffer.concat([frames([[0, 3], [1000, 6]]), frames([[0, 15]])]));
    o.reopened();
    o.scan();
    // The new device goes on over the zeros and past the old length.
    const grown = frames([[0, 3], [1000, 6], [0, 4], [1001, 8], [0, 4], [1002, 15], [0, 1]]);
    writeFileSync(f, grown.subarray(0, 26 * 4));
    o.scan();
    writeFileSync(f, grown);
    o.scan();
    expect(o.clips.map((c) => [c.value, c.frames, c.silenceBefore])).toEqual([
      [1000, 6, -1],
      [1001, 8, 4],
      [1002, 15, 4],
    ]);
  });
});

describe('the verdict on a silence', () => {
  const at = (t: number, queueSize = 1): Start => ({ text: 't', queueSize, at: t });
  it.each([
    ['no silence before a first clip', -1, at(0), at(1000), [], 'none'],
    ['exactly the gap', 3840, at(0), at(1000), [], 'exact'],
    ['shorter than the gap', 3839, at(0), at(1000), [], 'short'],
    ['clips back to back', 0, at(0), at(1000), [], 'short'],
    ['longer with a clip waiting', 3841, at(0, 1), at(1000), [], 'waiting'],
    ['longer with none waiting', 9000, at(0, 0), at(1000), [], 'longer'],
    ['a pause across it', 3839, at(0), at(1000), [[500, 700]], 'skipped'],
    ['a kill under way at the first start', 3839, at(0), at(1000), [[-50, Infinity]], 'skipped'],
    ['a pause before both', 3839, at(2000), at(3000), [[500, 700]], 'short'],
    ['an unknown start', 3840, undefined, at(1000), [], 'skipped'],
  ] as const)('%s', (_name, silence, before, start, boundaries, want) => {
    expect(verdict(silence, 3840, before, start, boundaries as unknown as [number, number][])).toBe(want);
  });
});

describe('the memory slope', () => {
  it.each([
    ['flat', [['a', 0, 10], ['a', 60, 10], ['a', 120, 10]], 0],
    ['1 MiB a minute', [['a', 0, 10], ['a', 60, 11], ['a', 120, 12]], 60],
    // A process started again lower down does not read as shrinking: each stretch its own line.
    ['two stretches, one slope', [['a', 0, 50], ['a', 60, 51], ['a', 120, 52], ['b', 180, 10], ['b', 240, 11], ['b', 300, 12]], 60],
    ['too few samples', [['a', 0, 10], ['a', 60, 20]], null],
  ] as const)('%s', (_name, points, want) => {
    const got = pooledSlope(points.map(([key, t, y]) => ({ key, t, y })));
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 6);
  });
});

describe('the clips matched with their starts', () => {
  // The gap of 80 ms in frames; the clips' samples name texts a, b, c; starts a second apart.
  const gap = 3840;
  const texts: Record<number, string> = { 1: 'a', 2: 'b', 3: 'c' };
  const starts = (queue = [1, 1, 1]): Start[] => ['a', 'b', 'c'].map((text, i) => ({ text, queueSize: queue[i]!, at: i * 1000 }));
  const clips = (xs: [number, number, number][]): Clip[] => xs.map(([value, frames, silenceBefore]) => ({ value, frames, silenceBefore }));
  it.each([
    ['exact gaps', starts(), clips([[1, 100, -1], [2, 100, gap], [3, 100, gap]]), [], { exact: 2, longer: 0, wrong: 0, skipped: 0, unmatched: 0, wrongs: [], transitions: [[1000, true], [2000, true]], silences: [[920, 1000], [1920, 2000]] }],
    ['a clip no start names: no transition to it or from it', starts(), clips([[1, 100, -1], [9, 100, gap], [2, 100, gap]]), [], { exact: 0, longer: 0, wrong: 0, skipped: 0, unmatched: 1, wrongs: [], transitions: [], silences: [] }],
    ['shorter than the gap, then longer with a clip waiting', starts(), clips([[1, 100, -1], [2, 100, 3000], [3, 100, 4800]]), [], { exact: 0, longer: 0, wrong: 2, skipped: 0, unmatched: 0, wrongs: ['short', 'waiting'], transitions: [[1000, false], [2000, false]], silences: [[937.5, 1000], [1900, 2000]] }],
    ['longer with none waiting', starts([0, 0, 0]), clips([[1, 100, -1], [2, 100, 4800]]), [], { exact: 0, longer: 1, wrong: 0, skipped: 0, unmatched: 0, wrongs: [], transitions: [[1000, false]], silences: [[900, 1000]] }],
    ['a pause across it: not judged by the gap rule', starts(), clips([[1, 100, -1], [2, 100, 3000]]), [[500, 700]], { exact: 0, longer: 0, wrong: 0, skipped: 1, unmatched: 0, wrongs: [], transitions: [[1000, false]], silences: [[937.5, 1000]] }],
    ['a new file: the silence from the times', starts(), clips([[1, 4800, -1], [2, 100, -1]]), [], { exact: 0, longer: 0, wrong: 0, skipped: 0, unmatched: 0, wrongs: [], transitions: [[1000, false]], silences: [[100, 1000]] }],
    ['the rest of a clip the lost device cut, in the new file', starts(), clips([[1, 4800, -1], [1, 2400, -1], [2, 100, gap]]), [], { exact: 0, longer: 0, wrong: 0, skipped: 0, unmatched: 0, wrongs: [], transitions: [[1000, false]], silences: [[100, 870]] }],
  ] as const)('%s', (_name, st, cl, boundaries, want) => {
    const wrongs: WrongGap<Start>[] = [];
    const t = new Transitions<Start>(gap, (v) => texts[v], boundaries.map(([a, b]) => [a, b] as [number, number]), (w) => wrongs.push(w));
    t.take(st, cl);
    expect({ exact: t.exact, longer: t.longer, wrong: t.wrong, skipped: t.skipped, unmatched: t.unmatched }).toEqual({ exact: want.exact, longer: want.longer, wrong: want.wrong, skipped: want.skipped, unmatched: want.unmatched });
    expect(wrongs.map((w) => w.verdict)).toEqual(want.wrongs);
    expect(t.transitions.map((x) => [x.at, x.exact])).toEqual(want.transitions);
    expect(t.silences.map((x) => [x.from, x.to])).toEqual(want.silences);
  });

  it('takes up only what came since, fed again as the starts and the clips grow', () => {
    const st = starts();
    const cl = clips([[1, 100, -1], [2, 100, gap], [3, 100, 3000]]);
    const wrongs: WrongGap<Start>[] = [];
    const t = new Transitions<Start>(gap, (v) => texts[v], [], (w) => wrongs.push(w));
    t.take(st.slice(0, 1), cl.slice(0, 1));
    t.take(st.slice(0, 2), cl.slice(0, 2));
    t.take(st, cl);
    t.take(st, cl);
    expect([t.exact, t.wrong, t.unmatched, t.longest]).toEqual([1, 1, 0, gap]);
    expect(wrongs.map((w) => [w.verdict, w.silence, w.before.text, w.start.text, w.beforeFrames, w.text])).toEqual([['short', 3000, 'b', 'c', 100, 'c']]);
  });
});

describe('the memory and open files of each process', () => {
  const o = { warmupS: 0, stretchWarmupS: 0, viewWarmupS: 0, stretchMinS: 120 };
  // [t, epoch, pid, own MiB, open files] of one label's samples
  const of = (label: string, xs: [number, number, number, number, number][]): GrowthSample[] => xs.map(([t, epoch, pid, own, fds]) => ({ t, epoch, procs: { [label]: { pid, own, fds } } }));
  it.each([
    ['flat', of('server', [[0, 0, 1, 10, 5], [60, 0, 1, 10, 5], [120, 0, 1, 10, 5], [180, 0, 1, 10, 5]]), o, { slope: 0, files: 0, first: 10, last: 10, max: 10, fds: '5–5' }],
    ['1 MiB and one file a minute', of('server', [[0, 0, 1, 10, 5], [60, 0, 1, 11, 6], [120, 0, 1, 12, 7], [180, 0, 1, 13, 8]]), o, { slope: 60, files: 60, first: 10, last: 13, max: 13, fds: '5–8' }],
    ['a stretch too short for a slope', of('server', [[0, 0, 1, 10, 5], [30, 0, 1, 11, 5], [60, 0, 1, 12, 5]]), o, { slope: null, files: null, first: 10, last: 12, max: 12, fds: '5–5' }],
    ['before the warm-up left out', of('server', [[0, 0, 1, 1, 5], [60, 0, 1, 30, 5], [120, 0, 1, 30, 5], [180, 0, 1, 30, 5], [240, 0, 1, 30, 5]]), { ...o, warmupS: 60 }, { slope: 0, files: 0, first: 1, last: 30, max: 30, fds: '5–5' }],
    // The new pid's first sample, inside its stretch's warm-up, is left out.
    ['a process started again begins anew after its warm-up', of('server', [[0, 0, 1, 50, 5], [60, 0, 1, 51, 5], [120, 0, 1, 52, 5], [180, 0, 1, 53, 5], [300, 0, 2, 100, 5], [360, 0, 2, 10, 5], [420, 0, 2, 11, 5], [480, 0, 2, 12, 5], [540, 0, 2, 13, 5]]), { ...o, stretchWarmupS: 60 }, { slope: 60, files: 0, first: 50, last: 13, max: 100, fds: '5–5' }],
    ['a page reloaded with a new server: a stretch of its own', of('renderer: page', [[0, 0, 1, 20, 5], [60, 0, 1, 21, 5], [120, 0, 1, 22, 5], [180, 0, 1, 23, 5], [240, 1, 1, 10, 5], [300, 1, 1, 11, 5], [360, 1, 1, 12, 5], [420, 1, 1, 13, 5]]), o, { slope: 60, files: 0, first: 20, last: 13, max: 23, fds: '5–5' }],
    ['the console views keep their stretch across a new server', of('renderer: console view', [[0, 0, 1, 20, 5], [60, 0, 1, 21, 5], [120, 0, 1, 22, 5], [180, 0, 1, 23, 5], [240, 1, 1, 10, 5], [300, 1, 1, 11, 5], [360, 1, 1, 12, 5], [420, 1, 1, 13, 5]]), o, { slope: -100, files: 0, first: 20, last: 13, max: 23, fds: '5–5' }],
    ['the console views wait out their own warm-up', of('renderer: console view', [[0, 0, 1, 5, 5], [60, 0, 1, 30, 5], [120, 0, 1, 40, 5], [180, 0, 1, 40, 5], [240, 0, 1, 40, 5], [300, 0, 1, 40, 5]]), { ...o, viewWarmupS: 120 }, { slope: 0, files: 0, first: 5, last: 40, max: 40, fds: '5–5' }],
  ] as const)('%s', (_name, samples, opts, want) => {
    const [g] = memoryGrowth([...samples], opts);
    const { slope, files, ...rest } = g!;
    expect(rest).toEqual({ label: Object.keys(samples[0]!.procs)[0], first: want.first, last: want.last, max: want.max, fds: want.fds });
    for (const [got, w] of [[slope, want.slope], [files, want.files]] as const) {
      if (w === null) expect(got).toBeNull();
      else expect(got).toBeCloseTo(w, 6);
    }
  });

  it('gives every label in the order first sampled', () => {
    const samples: GrowthSample[] = [
      { t: 0, epoch: 0, procs: { quillon: { pid: 1, own: 10, fds: 3 } } },
      { t: 60, epoch: 0, procs: { quillon: { pid: 1, own: 10, fds: 3 }, server: { pid: 2, own: 5, fds: 9 } } },
    ];
    expect(memoryGrowth(samples, o).map((g) => g.label)).toEqual(['quillon', 'server']);
  });
});
