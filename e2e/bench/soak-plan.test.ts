// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { backAt, healthTimes, judgeFaultWindows, judgeSilences, mostWithin, planFaults, recordSpans, resumeWindowS, type FaultSpec, type Planned, type RecordEntry } from './soak-plan';

const day: FaultSpec[] = [
  { kind: 'tts', durS: 420, count: 3 },
  { kind: 'model', durS: 300, count: 3 },
  { kind: 'cloud', durS: 300, count: 3 },
  { kind: 'device', durS: 30, count: 3 },
  { kind: 'kill', durS: 0, count: 6 },
  { kind: 'desktop', durS: 0, count: 3 },
  { kind: 'flood', durS: 60, count: 3 },
  { kind: 'diskConfig', durS: 60, count: 3 },
  { kind: 'diskData', durS: 60, count: 1 },
];
const short: FaultSpec[] = day.map((s) => ({ ...s, count: 1, durS: s.kind === 'tts' ? 90 : s.kind === 'device' ? 30 : s.durS ? 45 : 0 }));

const kills = (p: Planned[]) => p.filter((x) => (x.kind === 'kill' || x.kind === 'desktop') && !x.capped).map((x) => x.at);

describe('the schedule of faults', () => {
  it('holds a day of faults in two hours: each the times asked, none overlapping, the kills spread', () => {
    const p = planFaults({ lengthS: 7200, specs: day, settleS: 60, leadS: 120, capBurst: true, burstGapS: 90 });
    for (const s of day) expect([s.kind, p.filter((x) => x.kind === s.kind).length]).toEqual([s.kind, s.count]);
    for (let i = 1; i < p.length; i++) expect(p[i]!.at).toBeGreaterThanOrEqual(p[i - 1]!.at + p[i - 1]!.dur + 60);
    expect(p[p.length - 1]!.at).toBeLessThan(7200 - 60);
    expect(mostWithin(kills(p), resumeWindowS)).toBeLessThanOrEqual(3);
    // The fourth kill of the burst comes within 15 minutes of three resumes.
    const capped = p.filter((x) => x.capped);
    expect(capped).toHaveLength(1);
    expect(kills(p).filter((a) => capped[0]!.at - a < resumeWindowS && a < capped[0]!.at)).toHaveLength(3);
    expect(p.filter((x) => x.kind === 'kill' && !x.capped)).toHaveLength(5);
  });

  it('holds every fault once in a short run, without the burst', () => {
    const p = planFaults({ lengthS: 900, specs: short, settleS: 30, leadS: 60, capBurst: true, burstGapS: 90 });
    expect(p.map((x) => x.kind).sort()).toEqual(short.map((s) => s.kind).sort());
    expect(p.some((x) => x.capped)).toBe(false);
  });

  it('refuses faults that do not fit the run', () => {
    expect(() => planFaults({ lengthS: 1800, specs: day, settleS: 60, leadS: 120, capBurst: true, burstGapS: 90 })).toThrow(/need/);
  });

  it('plans nothing, without refusing, for a run with no faults shorter than the lead', () => {
    const none = day.map((s) => ({ ...s, count: 0 }));
    expect(planFaults({ lengthS: 60, specs: none, settleS: 60, leadS: 120, capBurst: true, burstGapS: 90 })).toEqual([]);
  });
});

describe('the most times within a window', () => {
  it.each([
    ['none', [], 0],
    ['spread', [0, 300, 600, 900, 1200], 3],
    ['the far edge is the next window', [0, 450, 899, 900], 3],
    ['four inside', [0, 100, 200, 899], 4],
  ] as const)('%s', (_n, times, want) => expect(mostWithin([...times], 900)).toBe(want));
});

describe('the silences against the fault windows and the record', () => {
  const o = { gapMs: 80, graceMs: 30_000, slackMs: 500 };
  const w = [
    { kind: 'tts' as const, from: 10_000, to: 20_000 },
    { kind: 'device' as const, from: 50_000, to: 60_000 },
    { kind: 'kill' as const, from: 200_000, to: 210_000 },
    { kind: 'pause' as const, from: 300_000, to: 320_000 },
  ];
  it.each([
    ['the gap itself is no silence', { from: 1000, to: 1080 }, [], 'ok'],
    ['twice the gap, outside any window', { from: 1000, to: 1200 }, [], 'outside'],
    ['short and inside a window: not for the record', { from: 12_000, to: 12_500 }, [], 'ok'],
    ['long inside, named with its cause', { from: 12_000, to: 18_000 }, [{ from: 12_010, to: 17_990, cause: 'tts_failing' }], 'ok'],
    ['long inside, named as the queue running dry', { from: 12_000, to: 18_000 }, [{ from: 12_010, to: 17_990, cause: 'queue_empty' }], 'ok'],
    ['long inside, not named', { from: 12_000, to: 18_000 }, [], 'unnamed'],
    ['long inside, the wrong cause', { from: 51_000, to: 58_000 }, [{ from: 51_000, to: 58_000, cause: 'queue_empty' }], 'miscaused'],
    ['after the end, within the grace', { from: 70_000, to: 75_000 }, [{ from: 70_000, to: 75_000, cause: 'device_lost' }], 'ok'],
    ['after the grace', { from: 95_000, to: 96_000 }, [], 'outside'],
    ['across a kill: between two sessions, no entry', { from: 199_800, to: 207_000 }, [], 'ok'],
    ['inside a pause: the pause names it', { from: 301_000, to: 310_000 }, [], 'ok'],
    ['past the unpause: the record names it', { from: 310_000, to: 323_000 }, [], 'unnamed'],
    ['past the unpause, named', { from: 310_000, to: 323_000 }, [{ from: 320_000, to: 323_000, cause: 'unpause' }], 'ok'],
  ] as const)('%s', (_n, s, rec, want) => {
    const j = judgeSilences([s], w, [...rec], o);
    const got = j.outside.length ? 'outside' : j.unnamed.length ? 'unnamed' : j.miscaused.length ? 'miscaused' : 'ok';
    expect(got).toBe(want);
  });
});

describe('a health state raised and cleared', () => {
  const seen = (xs: [number, string[]][]) => xs.map(([at, codes]) => ({ at, codes }));
  it.each([
    ['raised and cleared', seen([[1000, []], [4000, ['tts_failing']], [21_000, ['tts_failing']], [26_000, []]]), { raisedAfter: 3000, clearedAfter: 6000 }],
    ['never raised', seen([[1000, []], [30_000, []]]), { raisedAfter: null, clearedAfter: null }],
    ['never cleared', seen([[4000, ['tts_failing']], [60_000, ['tts_failing']]]), { raisedAfter: 3000, clearedAfter: null }],
    ['raised only after the end: cleared counts from the raise', seen([[22_000, ['tts_failing']], [25_000, []]]), { raisedAfter: 21_000, clearedAfter: 5000 }],
  ] as const)('%s', (_n, s, want) => {
    expect(healthTimes('tts_failing', { from: 1000, to: 20_000 }, [...s], 100_000)).toEqual(want);
  });
});

describe('speech with exact gaps after a fault', () => {
  const t = (xs: [number, boolean][]) => xs.map(([at, exact]) => ({ at, exact }));
  it.each([
    ['three exact in a row', t([[900, true], [1100, false], [1200, true], [1300, true], [1400, true]]), 1200],
    ['broken runs', t([[1100, true], [1200, true], [1300, false], [1400, true]]), null],
    ['only before the end', t([[100, true], [200, true], [300, true]]), null],
  ] as const)('%s', (_n, tr, want) => expect(backAt(1000, [...tr])).toBe(want));
});

describe('the record\'s fault windows against the bench\'s', () => {
  const bench = [
    { kind: 'tts' as const, from: 10_000, to: 20_000 },
    { kind: 'cloud' as const, from: 40_000, to: 50_000 },
    { kind: 'desktop' as const, from: 60_000, to: 70_000 },
    { kind: 'start' as const, from: 0, to: 5_000 },
    { kind: 'kill' as const, from: 150_000, to: 154_000 },
  ];
  it.each([
    ['agree', [{ fault: 'tts_failing', from: 11_000, to: 25_000 }], 0, 0],
    ['the record misses the fault', [], 1, 0],
    ['a fault the bench did not make', [{ fault: 'tts_failing', from: 11_000, to: 25_000 }, { fault: 'model_failing', from: 41_000, to: 42_000 }], 0, 1],
    ['the comment source lost with the desktop', [{ fault: 'tts_failing', from: 11_000, to: 12_000 }, { fault: 'comment_source_lost', from: 65_000, to: 90_000 }], 0, 0],
    // Not there yet at a start or a resume: no fault of the broadcast, so a window there is stray.
    ['the comment source at a start', [{ fault: 'tts_failing', from: 11_000, to: 12_000 }, { fault: 'comment_source_lost', from: 1_000, to: 3_000 }], 0, 1],
    ['the comment source after a kill', [{ fault: 'tts_failing', from: 11_000, to: 12_000 }, { fault: 'comment_source_lost', from: 151_000, to: 153_000 }], 0, 1],
  ] as const)('%s', (_n, rec, missing, stray) => {
    const j = judgeFaultWindows(bench, [...rec], 30_000, 500);
    expect([j.missing.length, j.stray.length]).toEqual([missing, stray]);
  });
});

describe('the silences and fault windows of the records', () => {
  const e = (kind: string, at: number, endAt: number, detail: Record<string, unknown> = {}): RecordEntry => ({ kind, at, endAt, detail });
  it.each([
    ['silences and faults kept, other entries not', [[e('start', 0, 0, { by: 'hand' }), e('silence', 1000, 2000, { cause: 'tts_failing' }), e('fault', 900, 2500, { fault: 'tts_failing' }), e('end', 9000, 0)]], [[1000, 2000, 'tts_failing']], [['tts_failing', 900, 2500]]],
    ['an entry with no end lasts a millisecond; a fault stays open', [[e('silence', 3000, 0, { cause: 'device_lost' }), e('fault', 4000, 0, { fault: 'device_lost' })]], [[3000, 3001, 'device_lost']], [['device_lost', 4000, 0]]],
    ['the roll-ups after every session\'s silences', [[e('silence.rollup', 5000, 9000, { cause: 'queue_empty' }), e('silence', 6000, 6500, { cause: 'queue_empty' })], [e('silence', 20_000, 21_000, { cause: 'unpause' })]], [[6000, 6500, 'queue_empty'], [20_000, 21_000, 'unpause'], [5000, 9000, 'queue_empty']], []],
    ['a cause or a fault not given is empty', [[e('silence', 1000, 1500), e('fault', 2000, 2100)]], [[1000, 1500, '']], [['', 2000, 2100]]],
  ] as const)('%s', (_n, sessions, silences, faults) => {
    const got = recordSpans(sessions.map((events) => ({ events: [...events] })));
    expect(got.silences.map((s) => [s.from, s.to, s.cause])).toEqual(silences);
    expect(got.faults.map((f) => [f.fault, f.from, f.to])).toEqual(faults);
  });
});
