// The soak's faults: when each comes (the schedule), and the pure verdicts on what the bench saw
// around them: silences inside or outside the fault windows and named by the session record (its
// silences and fault windows read from its entries), a health state or alert raised and cleared
// in time, speech with exact gaps again after a fault, and how many automatic resumes of the room
// any 15 minutes hold.

export type FaultKind = 'tts' | 'model' | 'cloud' | 'device' | 'kill' | 'desktop' | 'flood' | 'diskConfig' | 'diskData';

// A fault of the plan: its kind, how long it lasts (s; 0 for a kill, whose window lasts until the
// room is back) and how often it comes in the run.
export interface FaultSpec {
  kind: FaultKind;
  durS: number;
  count: number;
}

// A fault in the schedule, in seconds from the start of the live time. capped: a kill that comes
// as the fourth within 15 minutes, whose resume the server must refuse.
export interface Planned {
  kind: FaultKind;
  at: number;
  dur: number;
  capped?: boolean;
}

export interface PlanOptions {
  lengthS: number;
  specs: FaultSpec[];
  // Quiet time after every fault before the next one (the room must speak again within it).
  settleS: number;
  // Time before the first fault.
  leadS: number;
  // With at least four server kills: four of them close together at the end, the fourth
  // inside the 15 minutes of the three resumes before it.
  capBurst: boolean;
  // Between the kills of the burst.
  burstGapS: number;
}

export const resumeWindowS = 900;
export const resumeCap = 3;
const order: FaultKind[] = ['tts', 'flood', 'device', 'model', 'diskConfig', 'cloud', 'diskData'];
const isKill = (k: FaultKind) => k === 'kill' || k === 'desktop';

// The faults in time order. Every non-kill fault comes round-robin (one of each kind per round,
// in a fixed order), the kills spread among them, the burst (if any) last; the time left over is
// spread evenly between the faults. Throws when the faults do not fit the length, or when the
// kills cannot keep to at most three resumes in any 15 minutes (the burst's fourth aside).
export function planFaults(o: PlanOptions): Planned[] {
  const count = (k: FaultKind) => o.specs.find((s) => s.kind === k)?.count ?? 0;
  const dur = (k: FaultKind) => o.specs.find((s) => s.kind === k)?.durS ?? 0;
  const burst = o.capBurst && count('kill') >= 4;
  const rounds = Math.max(0, ...o.specs.map((s) => s.count));
  const others: FaultKind[] = [];
  for (let r = 0; r < rounds; r++) for (const k of order) if (count(k) > r) others.push(k);
  // Kills other than the burst's, server and desktop in turn.
  const kills: FaultKind[] = [];
  let ks = count('kill') - (burst ? 4 : 0);
  let kd = count('desktop');
  while (ks > 0 || kd > 0) {
    if (ks > 0) (kills.push('kill'), ks--);
    if (kd > 0) (kills.push('desktop'), kd--);
  }
  // The burst needs 15 minutes without a kill before it: the regular kills go among the first
  // faults only, which the plan then checks.
  const burstLen = burst ? 3 * o.burstGapS + o.settleS * 2 : 0;
  const seq: FaultKind[] = [];
  const slots = others.length + 1;
  const share = burst ? Math.max(0.3, (o.lengthS - burstLen - resumeWindowS - o.leadS) / Math.max(1, o.lengthS - burstLen - o.leadS)) : 1;
  const killSlots = kills.map((_, i) => Math.min(slots - 1, Math.floor(((i + 0.5) * slots * share) / kills.length)));
  for (let i = 0; i < slots; i++) {
    for (let j = 0; j < kills.length; j++) if (killSlots[j] === i) seq.push(kills[j]!);
    if (i < others.length) seq.push(others[i]!);
  }
  const busy = seq.reduce((n, k) => n + dur(k) + o.settleS, 0);
  const free = o.lengthS - o.leadS - busy - burstLen;
  if (free < 0 && seq.length + (burst ? 4 : 0) > 0) throw new Error(`the faults need ${Math.ceil(busy + burstLen + o.leadS)} s, the run lasts ${o.lengthS} s`);
  const spacing = seq.length ? free / seq.length : 0;
  const out: Planned[] = [];
  let t = o.leadS;
  for (const k of seq) {
    out.push({ kind: k, at: Math.round(t), dur: dur(k) });
    t += dur(k) + o.settleS + spacing;
  }
  if (burst) {
    const b = o.lengthS - burstLen;
    for (let i = 0; i < 4; i++) out.push({ kind: 'kill', at: Math.round(b + i * o.burstGapS), dur: 0, ...(i === 3 ? { capped: true } : {}) });
  }
  const resumed = out.filter((p) => isKill(p.kind) && !p.capped).map((p) => p.at);
  const most = mostWithin(resumed, resumeWindowS);
  if (most > resumeCap) throw new Error(`${most} resumes within ${resumeWindowS} s: the kills do not fit the run`);
  for (const p of out.filter((x) => x.capped)) {
    const before = resumed.filter((a) => a < p.at && p.at - a < resumeWindowS).length;
    if (before !== resumeCap) throw new Error(`the capped kill at ${p.at} s follows ${before} resumes within ${resumeWindowS} s, not ${resumeCap}`);
  }
  return out;
}

// The most times within any window of the given length (a time at the window's far edge counts
// for the next window: [t, t + window)).
export function mostWithin(times: number[], window: number): number {
  const s = [...times].sort((a, b) => a - b);
  let most = 0;
  for (let i = 0, j = 0; i < s.length; i++) {
    while (s[i]! - s[j]! >= window) j++;
    most = Math.max(most, i - j + 1);
  }
  return most;
}

// ---- the windows and the silences ----

// A window the bench saw, in ms: a fault from its start to its end (a kill: until the room spoke
// again), a pause, or the start of the run.
export interface Window {
  kind: FaultKind | 'pause' | 'start' | 'cap';
  from: number;
  to: number;
}

// A silence between two clips as the bench saw it, in ms.
export interface Silence {
  from: number;
  to: number;
}

// A silence of the session record: a window with its cause.
export interface RecordSilence {
  from: number;
  to: number;
  cause: string;
}

// The causes the record may give a silence inside a window of each kind; undefined: any cause;
// null: the silence of a kill lies between two sessions, and is named by the records' end of the
// one ("crash") and the start of the next (judged with the sessions), not by a silence entry.
export const silenceCauses: Partial<Record<Window['kind'], string[] | null>> = {
  tts: ['tts_failing', 'queue_empty'],
  model: ['model_failing', 'queue_empty'],
  device: ['device_lost'],
  pause: ['unpause', 'queue_empty'], // (one inside the pause is named by the pause itself)
  start: ['start'],
  kill: null,
  desktop: null,
  cap: null,
};

export interface SilenceJudgement {
  outside: Silence[]; // longer than twice the gap and in no window
  unnamed: Silence[]; // longer than the record's bound, and the record has no silence over it
  miscaused: { silence: Silence; cause: string; kind: Window['kind'] }[];
}

// Every silence longer than twice the gap must lie inside a window (with grace after its end, for
// the room to come back); every one longer than the record's own bound (twice the gap and 1 s)
// must be named by a record silence over it (the two overlap by at least half the shorter),
// whose cause fits the window's kind.
export function judgeSilences(silences: Silence[], windows: Window[], record: RecordSilence[], o: { gapMs: number; graceMs: number; slackMs: number }): SilenceJudgement {
  const out: SilenceJudgement = { outside: [], unnamed: [], miscaused: [] };
  const bound = Math.max(2 * o.gapMs, 1000);
  for (const s of silences) {
    const len = s.to - s.from;
    if (len <= 2 * o.gapMs) continue;
    const w = windows.find((x) => s.from >= x.from - o.slackMs && s.to <= x.to + o.graceMs);
    if (!w) {
      out.outside.push(s);
      continue;
    }
    if (len <= bound + o.slackMs) continue;
    const allowed = silenceCauses[w.kind];
    if (allowed === null || (w.kind === 'pause' && s.to <= w.to + o.slackMs)) continue;
    const r = record.find((x) => overlap(s, x) >= Math.min(len, x.to - x.from) / 2);
    if (!r) {
      // A silence just over the bound may be cut under it by the record's own clock.
      if (len > bound + 2 * o.slackMs) out.unnamed.push(s);
      continue;
    }
    if (allowed && !allowed.includes(r.cause)) out.miscaused.push({ silence: s, cause: r.cause, kind: w.kind });
  }
  return out;
}

const overlap = (a: { from: number; to: number }, b: { from: number; to: number }) => Math.max(0, Math.min(a.to, b.to) - Math.max(a.from, b.from));

// ---- health states and alerts around a fault ----

// What was seen at a moment: the codes raised (the server's health, or the page's alerts).
export interface Seen {
  at: number;
  codes: string[];
}

export interface HealthTimes {
  raisedAfter: number | null; // ms from the fault's start to the first sight of the code
  clearedAfter: number | null; // ms from the fault's end to the first sight without it, once raised
}

// When code was first seen after the fault began, and when it was first gone after the fault
// ended (null: never within the sightings). Cleared means gone at a sighting after the end.
export function healthTimes(code: string, w: { from: number; to: number }, seen: Seen[], untilMs: number): HealthTimes {
  const within = seen.filter((s) => s.at >= w.from && s.at <= untilMs);
  const raised = within.find((s) => s.codes.includes(code));
  if (!raised) return { raisedAfter: null, clearedAfter: null };
  const cleared = within.find((s) => s.at >= Math.max(w.to, raised.at) && !s.codes.includes(code));
  return { raisedAfter: raised.at - w.from, clearedAfter: cleared ? Math.max(0, cleared.at - w.to) : null };
}

// ---- speech again after a fault ----

// A transition between two clips: when the second started and the verdict on the silence.
export interface Transition {
  at: number;
  exact: boolean;
}

// When the room spoke with exact gaps again after the end: the start of the first of `run`
// transitions in a row that all kept the gap exactly (null: never).
export function backAt(end: number, transitions: Transition[], run = 3): number | null {
  let streak: Transition[] = [];
  for (const t of transitions) {
    if (t.at < end) continue;
    if (t.exact) streak.push(t);
    else streak = [];
    if (streak.length >= run) return streak[0]!.at;
  }
  return null;
}

// ---- the session record's entries ----

// An entry of a session record, as its events list it (endAt 0: an entry of a moment, or open).
export interface RecordEntry {
  at: number;
  endAt: number;
  kind: string;
  detail: Record<string, unknown>;
}

// The silences and the fault windows the records keep, over every session's entries. An entry
// with no end lasts a millisecond. Past the silences a session keeps of a cause, its roll-up
// names every silence in its window with that cause: listed after the silences kept, so that one
// of those names its own first.
export function recordSpans(sessions: Iterable<{ events: RecordEntry[] }>): { silences: RecordSilence[]; faults: RecordFault[] } {
  const silences: RecordSilence[] = [];
  const faults: RecordFault[] = [];
  const rolledUp: RecordSilence[] = [];
  for (const r of sessions) {
    for (const e of r.events) {
      const to = e.endAt || e.at + 1;
      if (e.kind === 'silence') silences.push({ from: e.at, to, cause: String(e.detail.cause ?? '') });
      if (e.kind === 'silence.rollup') rolledUp.push({ from: e.at, to, cause: String(e.detail.cause ?? '') });
      if (e.kind === 'fault') faults.push({ fault: String(e.detail.fault ?? ''), from: e.at, to: e.endAt });
    }
  }
  silences.push(...rolledUp);
  return { silences, faults };
}

// ---- the record's fault windows ----

export interface RecordFault {
  fault: string;
  from: number;
  to: number; // 0: open (to the session's end)
}

// The record's fault kind for a fault of the bench, where the record keeps one.
export const recordFaultOf: Partial<Record<FaultKind, string>> = {
  tts: 'tts_failing',
  model: 'model_failing',
  device: 'device_lost',
  diskConfig: 'disk_full',
};

// The fault windows of the bench and of the record agree: every bench window of a kind the
// record keeps has a record window of that kind starting inside it (or within the grace after
// it), and every record window starts inside a bench window (with the grace) of a kind that
// can cause it. comment_source_lost is the desktop's (the anchor console's window goes with it);
// a start, a resume after a kill or the start after the cap begins without the source, which is
// no fault until it came.
export function judgeFaultWindows(bench: Window[], record: RecordFault[], graceMs: number, slackMs: number) {
  const missing: Window[] = [];
  const stray: RecordFault[] = [];
  const causedBy = (f: string): Window['kind'][] => {
    const kinds = (Object.keys(recordFaultOf) as FaultKind[]).filter((k) => recordFaultOf[k] === f);
    return f === 'comment_source_lost' ? ['desktop'] : kinds;
  };
  for (const w of bench) {
    const f = recordFaultOf[w.kind as FaultKind];
    if (!f) continue;
    if (!record.some((r) => r.fault === f && r.from >= w.from - slackMs && r.from <= w.to + graceMs)) missing.push(w);
  }
  for (const r of record) {
    const kinds = causedBy(r.fault);
    if (!bench.some((w) => kinds.includes(w.kind) && r.from >= w.from - slackMs && r.from <= w.to + graceMs)) stray.push(r);
  }
  return { missing, stray };
}
