// @vitest-environment node
import { appendFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { Output, pooledSlope, verdict, type Start } from './soak-output';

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
