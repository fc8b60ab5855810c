// The whole product's soak (npm run bench:soak, under Xvfb; no test runs it; scripts/bench-soak.sh
// builds and runs it): the real `quillon` of a test build (QUILLON_DESKTOP_BIN) with its server,
// the outside services faked on 127.0.0.1 as in the whole-product test, a room live on SDL's disk
// driver with the live console open in the window, for hours, at about ten times a busy room's
// pace, under a day's faults on a schedule (soak-plan.ts):
//   - the speech service answering 500, then slow; the language model failing every call; the
//     maker's cloud out of reach for the account, its credits and the drive; the audio device lost
//     (the disk driver's file on a tmpfs of its own, filled, and its link pointed at /dev/full,
//     so every write fails until both are undone); the server killed; the desktop program killed
//     and started again; a comment flood through the fixture anchor console; the configuration
//     folder's disk full (a small tmpfs, filled), and once the data folder's;
//   - all the while a viewer's comment every few seconds (a mix of buying questions, questions and
//     chat), an operator's insert every minute, a pause every half hour, a sample every minute.
// It judges from what it observes (the output, the server's events and routes, the page) and from
// the session record, which must agree with it; every verdict is listed in README ("The whole
// product's soak"). At the end it prints the samples, the faults and a summary as tables, writes
// the memory plot with the fault windows (soak-memory.svg) and the samples (soak-samples.json),
// and fails with every reason.
//
// Below: the fakes with the faults' switches, the server's events, the processes, the folders;
// then the run's phases in their order, each taking and giving what it needs by name: the set-up
// (the program, the fakes, the room live, the anchor console open), the room's traffic, the
// readings on their beats, the sampler, the fault runner, the schedule that drives those, the
// end, the verdicts and the report. The one `it` at the bottom runs them in turn.
//
// Every period and fault is a parameter (the environment, QUILLON_SOAK_<NAME>); the list with
// the defaults is P below. A 10-minute proof with every fault once: LENGTH_S=720 ROUNDS=1
// SERVER_KILLS=1 DESKTOP_KILLS=1 TTS_FAIL_S=40 TTS_SLOW_S=40 MODEL_FAIL_S=60 CLOUD_DOWN_S=45
// FLOOD_S=30 DISK_FULL_S=30 SETTLE_S=30 LEAD_S=60 WARMUP_S=120 SAMPLE_S=30 (scripts/bench-soak.sh
// --short).
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, renameSync, rmSync, statfsSync, symlinkSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import WebSocket from 'ws';
import { afterAll, describe, it } from 'vitest';
import { chatReply, clipWav, FakeCloud, FakeModel, FakeSpeech, script, speechPath, type Recorded } from '../harness/fakes';
import { wholeRecord } from '../harness/recordPages';
import type { PageDriver } from '../whole/cdp';
import { Program } from '../whole/program';
import { FixtureConsoles } from '../whole/fixtures';
import { alive, childrenOf, cmdline, comm, renderersOf, serverOf } from '../whole/processes';
import { sleep, until } from '../whole/wait';
import { memoryGrowth, Output, Transitions, type Boundaries, type Growth, type Start, type WrongGap } from './soak-output';
import { backAt, healthTimes, judgeFaultWindows, judgeSilences, mostWithin, planFaults, recordSpans, resumeWindowS, type FaultKind, type Planned, type RecordFault, type Seen, type SilenceJudgement, type Window } from './soak-plan';
import { bandNames, plot } from './soak-plot';

const knob = (name: string, fallback: number) => {
  const raw = process.env[`QUILLON_SOAK_${name}`];
  const v = Number(raw);
  return raw !== undefined && raw !== '' && Number.isFinite(v) && v >= 0 ? v : fallback;
};
const P = {
  lengthS: knob('LENGTH_S', 7200),
  sampleS: knob('SAMPLE_S', 60),
  commentMinS: knob('COMMENT_MIN_S', 1.5),
  commentMaxS: knob('COMMENT_MAX_S', 3.5),
  replyEveryS: knob('REPLY_EVERY_S', 10),
  insertS: knob('INSERT_S', 60),
  pauseS: knob('PAUSE_S', 1800),
  pausedS: knob('PAUSED_S', 20),
  warmupS: knob('WARMUP_S', 900),
  stretchWarmupS: knob('STRETCH_WARMUP_S', 180),
  // The console views' renderer fills for its first 20-25 minutes, whenever it starts: the anchor
  // console's comment list (its newest 200 rows) and the anchor script's own (200 comments, 2 min
  // of seen keys) fill at the room's pace, about 50 KiB a comment, then stay as they are. Its slope
  // is taken after this long in each of its stretches.
  viewWarmupS: knob('VIEW_WARMUP_S', 1500),
  growthMiBH: knob('GROWTH_MIB_H', 24),
  filesH: knob('FILES_H', 12),
  speechMs: knob('SPEECH_MS', 120),
  gapMs: knob('GAP_MS', 80),
  // The faults: each ROUNDS times (the data folder's disk DATA_FULL times), the server killed
  // SERVER_KILLS times (four of them close together at the end when CAP is on), the desktop
  // program DESKTOP_KILLS times; SETTLE_S of quiet after each, LEAD_S before the first.
  rounds: knob('ROUNDS', 3),
  serverKills: knob('SERVER_KILLS', 6),
  desktopKills: knob('DESKTOP_KILLS', 3),
  dataFull: knob('DATA_FULL', 1),
  cap: knob('CAP', 1),
  burstGapS: knob('BURST_GAP_S', 90),
  ttsFailS: knob('TTS_FAIL_S', 120),
  ttsSlowS: knob('TTS_SLOW_S', 300),
  ttsSlowMs: knob('TTS_SLOW_MS', 8000),
  modelFailS: knob('MODEL_FAIL_S', 300),
  cloudDownS: knob('CLOUD_DOWN_S', 300),
  deviceLostS: knob('DEVICE_LOST_S', 30),
  floodS: knob('FLOOD_S', 60),
  floodPerS: knob('FLOOD_PER_S', 20),
  diskFullS: knob('DISK_FULL_S', 60),
  settleS: knob('SETTLE_S', 60),
  leadS: knob('LEAD_S', 120),
  // The desktop program resumes a broadcast by itself; with 1 the bench asks in its place (to
  // tell the server's part from the program's).
  benchResumes: knob('BENCH_RESUMES', 0),
  // The judgement's bounds (s): a health state raised, cleared, the room speaking again.
  raiseS: knob('RAISE_S', 10),
  // The speech gate trips after five failed chunks or 30 s of failing: its health state comes by
  // then (the page's alert of the errors within RAISE_S).
  tripS: knob('TRIP_S', 35),
  // A memory slope is fitted over stretches of at least this long (after their warm-up).
  stretchMinS: knob('STRETCH_MIN_S', 600),
  clearS: knob('CLEAR_S', 30),
  backS: knob('BACK_S', 30),
};
const only = (process.env.QUILLON_SOAK_FAULTS ?? '').split(',').map((s) => s.trim()).filter(Boolean);
const outDir = resolve(process.env.QUILLON_SOAK_OUT ?? join(process.cwd(), '..', 'build', 'soak'));
// Comments and inserts posted this long before a kill may be lost with the server, and those
// posted just before a flood may leave the feed's list of 30 before the bench reads their
// outcome: counted apart.
const beforeKillMs = 60_000;
const beforeFloodMs = 20_000;
// How long the end waits for the last outcomes (a buying question waits at most 180 s).
const settleMs = 200_000;
// A bench time that the record's clock may differ by.
const slackMs = 1500;

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new FixtureConsoles();
let program: Program | null = null;
const mounts: string[] = [];
let base = '';

// ---- the fakes, with the faults' switches ----

const faults = { tts: 'ok' as 'ok' | 'fail' | 'slow', model: false, cloud: false };
const counts = { ttsRefused: 0, modelRefused: 0, roundsAsked: 0, roundsRefused: 0, cloudDropped: 0 };

const between = (s: string, a: string, b: string) => {
  const i = s.indexOf(a);
  const j = i < 0 ? -1 : s.indexOf(b, i + a.length);
  return i < 0 || j < 0 ? '' : s.slice(i + a.length, j);
};
const answerLine = (nick: string, text: string) => `${nick}你好，主播收到你的留言啦，${text.slice(-2)}这款今天真的很划算哦`;

function chat(r: Recorded) {
  const messages = (JSON.parse(r.body || '{}') as { messages?: { role?: string; content?: string }[] }).messages ?? [];
  const asked = messages
    .filter((m) => m.role === 'user')
    .map((m) => m.content ?? '')
    .join('\n');
  const text = between(asked, '<观众评论>', '</观众评论>');
  if (!text) counts.roundsAsked++;
  if (faults.model) {
    counts.modelRefused++;
    if (!text) counts.roundsRefused++;
    return { status: 500, body: JSON.stringify({ error: { message: 'injected model failure', type: 'server_error', code: 'internal' } }) };
  }
  return { body: chatReply(text ? answerLine(between(asked, '<观众昵称>', '</观众昵称>'), text) : script()) };
}

const book = new Map<number, string>();
let syntheses = 0;
let seed = 42;
function synthesis(text: string) {
  const sample = 1000 + (syntheses++ % 30000);
  book.set(sample, text);
  seed = (seed * 1103515245 + 12345) % 2147483648;
  const ms = Math.min(1200, Math.max(240, [...text].length * 12));
  const delayMs = faults.tts === 'slow' ? P.ttsSlowMs : Math.round(P.speechMs / 2 + (P.speechMs * (seed % 1000)) / 1000);
  return { sample, ms, delayMs };
}
const ttsRefusal = () => {
  counts.ttsRefused++;
  return { status: 500, body: JSON.stringify({ error: { message: 'injected speech failure', code: 'InternalError', type: 'server_error' } }) };
};
function speakGateway(r: Recorded) {
  if (faults.tts === 'fail') return ttsRefusal();
  const s = synthesis(String((JSON.parse(r.body || '{}') as { input?: string }).input ?? ''));
  return { type: 'audio/wav', body: clipWav(s.ms, s.sample), delayMs: s.delayMs };
}
function speakDashScope(r: Recorded) {
  if (faults.tts === 'fail') return ttsRefusal();
  const s = synthesis(String((JSON.parse(r.body || '{}') as { input?: { text?: string } }).input?.text ?? ''));
  return {
    body: JSON.stringify({ output: { audio: { url: `${speech.url}/audio/clip.wav?ms=${s.ms}&v=${s.sample}` } }, request_id: 'req-1' }),
    delayMs: s.delayMs,
  };
}

const marks = ['甲', '乙', '丙', '丁', '戊', '己', '庚', '辛', '壬', '癸', '子', '丑', '寅', '卯', '辰', '巳', '午', '未', '申', '酉', '戌', '亥', '春', '夏', '秋', '冬', '梅', '兰', '竹', '菊'];
let marked = 0;
const mark = () => {
  const i = marked++;
  const n = marks.length;
  return (i >= n * n ? marks[Math.floor(i / (n * n)) % n]! : '') + marks[Math.floor(i / n) % n]! + marks[i % n]!;
};
// A viewer's comment: buying questions half the time (the feed answers them out of turn), then
// questions and chat.
const commentText = (i: number, m: string) => ['这个杯子多少钱呀', '有没有优惠券呀', '主播今天几点下播', '主播声音真好听'][i % 4]! + m;

// ---- the server's events, with their arrival times ----

interface SpokenStart extends Start {
  insertId: string;
  server: number;
}
interface Outcome {
  user: string;
  text: string;
  status: string;
  reason: string;
  reply: string;
  at: number;
  via: 'event' | 'status';
}

class Live {
  readonly starts: SpokenStart[] = [];
  readonly outcomes = new Map<string, Outcome>(); // by user
  readonly outcomeEvents = new Map<string, number>(); // "comment" events by user
  readonly spoken = new Map<string, number>(); // text → times started
  readonly insertFailed: { insertId: string; reason: string; at: number }[] = [];
  readonly health: Seen[] = [];
  readonly records: { sessionId: string; at: number }[] = [];
  readonly errors: { message: string; at: number }[] = [];
  openedAt = 0;
  server = 0;
  private ws: WebSocket | null = null;

  async open(port: number, token: string, server: number): Promise<void> {
    this.ws?.close();
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
    ws.on('message', (d) => {
      try {
        this.take(JSON.parse(String(d)) as { type: string; payload: Record<string, unknown> });
      } catch {
        // not an event of ours
      }
    });
    ws.on('error', () => {});
    await new Promise<void>((res, rej) => {
      ws.once('open', () => res());
      ws.once('error', rej);
    });
    this.ws = ws;
    this.openedAt = Date.now();
    this.server = server;
  }

  // The latest events, for telling what led to a fault.
  readonly recent: { at: number; type: string; brief: string }[] = [];

  private take(e: { type: string; payload: Record<string, unknown> }) {
    const at = Date.now();
    const p = e.payload ?? {};
    this.recent.push({ at, type: e.type, brief: JSON.stringify(p).slice(0, 90) });
    if (this.recent.length > 400) this.recent.splice(0, 200);
    if (e.type === 'speaking.sentence') {
      const text = String(p.text ?? '');
      this.starts.push({ text, queueSize: Number(p.queueSize ?? 0), at, insertId: String(p.insertId ?? ''), server: this.server });
      this.spoken.set(text, (this.spoken.get(text) ?? 0) + 1);
    } else if (e.type === 'comment') {
      const c = p as Record<string, string>;
      const user = c.user ?? '';
      this.outcomeEvents.set(user, (this.outcomeEvents.get(user) ?? 0) + 1);
      this.outcomes.set(user, { user, text: c.text ?? '', status: c.status ?? '', reason: c.reason ?? '', reply: c.reply ?? '', at, via: 'event' });
    } else if (e.type === 'insert.failed') {
      this.insertFailed.push({ insertId: String(p.insertId ?? ''), reason: String(p.reason ?? ''), at });
    } else if (e.type === 'health') {
      const code = String(p.code ?? 'ok');
      this.health.push({ at, codes: code === 'ok' ? [] : [code] });
    } else if (e.type === 'record') {
      this.records.push({ sessionId: String(p.sessionId ?? ''), at });
    } else if (e.type === 'error') {
      if (this.errors.length < 2000) this.errors.push({ message: String(p.message ?? ''), at });
    }
  }

  close(): void {
    this.ws?.close();
    this.ws = null;
  }
}

// ---- processes ----

interface Proc {
  pid: number;
  label: string;
}

const readStat = (pid: number) => {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { ticks: Number(f[11]) + Number(f[12]), started: Number(f[19]) / 100 };
  } catch {
    return null;
  }
};
const uptime = () => Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
const memMiB = (pid: number) => {
  try {
    const st = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (k: string) => Number(new RegExp(`${k}:\\s+(\\d+) kB`).exec(st)?.[1] ?? 0);
    return { rss: kb('VmRSS') / 1024, own: (kb('RssAnon') + kb('RssShmem')) / 1024 };
  } catch {
    return { rss: 0, own: 0 };
  }
};
const openFiles = (pid: number) => {
  try {
    return readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return 0;
  }
};

// Labels stay with a pid for its life; the page's renderer is the one there before any console
// view was opened (set again for each copy of the program).
class Tree {
  private readonly labels = new Map<number, string>();
  pageRenderer = 0;

  constructor(private readonly root: () => number) {}

  private labelOf(pid: number, parent: number, root: number): string {
    const known = this.labels.get(pid);
    if (known) return known;
    let label: string;
    const c = comm(pid);
    const line = cmdline(pid);
    const type = /^--type=(.+)$/.exec(line.find((a) => a.startsWith('--type=')) ?? '')?.[1];
    if (pid === root) label = 'quillon';
    else if (c === 'quillon-server') label = 'server';
    else if (type === 'zygote' && parent === root) label = 'zygote';
    else if (type === 'zygote' || type === 'renderer') label = pid === this.pageRenderer ? 'renderer: page' : 'renderer: console view';
    else if (type) label = type;
    else label = c || String(pid);
    // (a zombie is gone: a killed program's children may wait here for a parent that reaps none)
    const taken = new Set([...this.labels].filter(([p]) => alive(p)).map(([, l]) => l));
    if (taken.has(label)) {
      let n = 2;
      while (taken.has(`${label} ${n}`)) n++;
      label = `${label} ${n}`;
    }
    this.labels.set(pid, label);
    return label;
  }

  list(): Proc[] {
    const root = this.root();
    const out: Proc[] = [];
    const walk = (pid: number, parent: number) => {
      if (!alive(pid)) return;
      out.push({ pid, label: this.labelOf(pid, parent, root) });
      for (const c of childrenOf(pid)) walk(c, pid);
    };
    if (root) walk(root, 0);
    return out;
  }
}

// ---- folders of their own: tmpfs mounts (the bench runs as root) ----

const isRoot = process.getuid?.() === 0;
function mountTmpfs(dir: string, size: string): boolean {
  mkdirSync(dir, { recursive: true });
  if (!isRoot) return false;
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0755`, 'quillon-soak', dir]);
    mounts.push(dir);
    return true;
  } catch (err) {
    console.log(`[soak] no tmpfs at ${dir}: ${String(err)}`);
    return false;
  }
}

// Fills the folder's file system to the last byte with a filler file; the bytes written.
function fill(dir: string): number {
  const path = join(dir, 'soak-filler');
  const fd = openSync(path, 'w');
  let n = 0;
  try {
    for (const size of [8 << 20, 1 << 20, 64 << 10, 4096, 512, 1]) {
      const buf = Buffer.alloc(size);
      for (;;) {
        try {
          const w = writeSync(fd, buf);
          n += w;
          if (w < size) break;
        } catch {
          break;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
  return n;
}
const unfill = (dir: string) => rmSync(join(dir, 'soak-filler'), { force: true });
const freeBytes = (dir: string) => {
  try {
    const s = statfsSync(dir);
    return s.bavail * s.bsize;
  } catch {
    return -1;
  }
};

// Points the link at target, in one step.
function pointLink(link: string, target: string) {
  const next = `${link}.next`;
  rmSync(next, { force: true });
  symlinkSync(target, next);
  renameSync(next, link);
}

// A promise that gives up after ms (for reads of a page or a server that may hang or be gone).
function within<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((res, rej) => {
    const t = setTimeout(() => rej(new Error(`${what}: no answer within ${ms} ms`)), ms);
    p.then(
      (v) => (clearTimeout(t), res(v)),
      (e) => (clearTimeout(t), rej(e as Error)),
    );
  });
}

afterAll(async () => {
  program?.page?.close();
  program?.kill();
  await sleep(1000);
  program?.kill();
  await sleep(500);
  for (const m of mounts.reverse()) {
    try {
      execFileSync('umount', [m]);
    } catch {
      try {
        execFileSync('umount', ['-l', m]);
      } catch (err) {
        console.log(`[soak] could not unmount ${m}: ${String(err)}`);
      }
    }
  }
  if (process.env.QUILLON_SOAK_KEEP) console.log(`home kept: ${program?.home} (folders in ${base})`);
  else {
    program?.remove();
    if (base) rmSync(base, { recursive: true, force: true });
  }
  // (a run that failed before they started has some of them not yet started)
  await Promise.allSettled([cloud.stop(), model.stop(), speech.stop(), consoles.stop()]);
});

// ---- samples ----

interface ProcSample {
  pid: number;
  rss: number;
  own: number;
  cpu: number;
  fds: number;
}
interface Sample {
  t: number;
  epoch: number;
  procs: Record<string, ProcSample>;
  faults: string;
  gapsExact: number;
  gapsLonger: number;
  gapFaults: number;
  answers: number;
  comments: number;
  flood: number;
  outcomes: number;
  inserts: number;
  insertsSpoken: number;
  alerts: number;
  pageErrors: number;
}

interface Comment {
  user: string;
  text: string;
  at: number;
  flood: boolean;
  apart: '' | 'kill' | 'flood';
}
interface Insert {
  text: string;
  at: number;
  apart: boolean;
  shownFailed: boolean; // the console gave it back into its box, or told its failure
}
// A fault as it happened: the plan's, with what the bench saw.
interface Done {
  plan: Planned;
  from: number;
  to: number; // the fault's end (a kill: the room live again)
  skipped: boolean;
  info: string[];
  resumed?: { code: string; count?: number; ms: number };
  bell?: string[];
}
// A session the bench saw live, and whether its WebSocket was open before it began (so it saw
// every start).
interface BenchSession {
  id: string;
  from: number;
  to: number;
  how: 'hand' | 'auto';
  end: 'kill' | 'desktop' | 'capped' | 'stop' | '';
  whole: boolean;
  // The server that ran it: a session's sentences and the feed's counts are that server's only
  // (a resume begins the session before the bench follows the new server, its from the fault's).
  server: number;
}

// ---- the run's clock, its notes and its failures ----

// The clock of the live time (from the room live with the anchor console open), the notes
// printed along the way, and every failure, printed as it comes and listed at the end.
class Log {
  readonly failures: string[] = [];
  liveFrom = Date.now();

  readonly clock = (at = Date.now()) => {
    const s = Math.round((at - this.liveFrom) / 1000);
    return `${s < 0 ? '-' : ''}${Math.floor(Math.abs(s) / 60)}:${String(Math.abs(s) % 60).padStart(2, '0')}`;
  };
  // Minutes into the live time, for the tables.
  readonly rel = (at: number) => ((at - this.liveFrom) / 60000).toFixed(1);
  readonly fail = (what: string) => {
    this.failures.push(`${this.clock()} ${what}`);
    console.log(`[soak] FAULT ${this.clock()} ${what}`);
  };
  readonly note = (what: string) => console.log(`[soak] ${this.clock()} ${what}`);
  // A step of the run whose error is a failure; the run goes on.
  readonly step = async (what: string, fn: () => Promise<void>) => {
    try {
      await fn();
    } catch (err) {
      this.fail(`${what}: ${err instanceof Error ? err.message : String(err)}`);
    }
  };
}

// ---- set-up: the plan, the folders, the fakes, the program signed in, a room live, the anchor
// console open ----

const want = (k: FaultKind) => only.length === 0 || only.includes(k);

// The faults of the run on their schedule (of the kinds QUILLON_SOAK_FAULTS names, if it names
// any), printed.
function thePlan(): Planned[] {
  const plan = planFaults({
    lengthS: P.lengthS,
    settleS: P.settleS,
    leadS: P.leadS,
    capBurst: P.cap > 0 && want('kill'),
    burstGapS: P.burstGapS,
    specs: [
      { kind: 'tts' as FaultKind, durS: P.ttsFailS + P.ttsSlowS, count: P.rounds },
      { kind: 'model' as FaultKind, durS: P.modelFailS, count: P.rounds },
      { kind: 'cloud' as FaultKind, durS: P.cloudDownS, count: P.rounds },
      { kind: 'device' as FaultKind, durS: P.deviceLostS, count: P.rounds },
      { kind: 'kill' as FaultKind, durS: 0, count: P.serverKills },
      { kind: 'desktop' as FaultKind, durS: 0, count: P.desktopKills },
      { kind: 'flood' as FaultKind, durS: P.floodS, count: P.rounds },
      { kind: 'diskConfig' as FaultKind, durS: P.diskFullS, count: P.rounds },
      { kind: 'diskData' as FaultKind, durS: P.diskFullS, count: P.dataFull },
    ].filter((s) => want(s.kind) && s.count > 0),
  });
  console.log(`[soak] the plan (min): ${plan.map((x) => `${(x.at / 60).toFixed(1)} ${x.kind}${x.capped ? ' (past the cap)' : ''}`).join(', ')}`);
  return plan;
}

// The program's folders, and the faults of the plan skipped for want of their tmpfs.
interface Folders {
  configHome: string;
  dataHome: string;
  audioDir: string;
  outFile: string; // the disk driver's file
  audioLink: string; // the link the program writes through
  skipped: string[];
}

// Folders of their own: the configuration folder and the data folder on small tmpfs, the disk
// driver's file on one of its own (reached through a link).
function makeFolders(plan: Planned[]): Folders {
  base = mkdtempSync(join(tmpdir(), 'quillon-soak-'));
  const configHome = join(base, 'config');
  const dataHome = join(base, 'data');
  const audioDir = join(base, 'audio');
  const tmpfs = {
    config: mountTmpfs(configHome, '64m'),
    data: mountTmpfs(dataHome, '256m'),
    audio: mountTmpfs(audioDir, '1g'),
  };
  const outFile = join(audioDir, 'output.raw');
  const audioLink = join(audioDir, 'output.link');
  writeFileSync(outFile, '');
  pointLink(audioLink, outFile);
  const skipped: string[] = [];
  const can = (k: FaultKind) => (k === 'device' ? tmpfs.audio : k === 'diskConfig' ? tmpfs.config : k === 'diskData' ? tmpfs.data : true);
  for (const k of new Set(plan.map((x) => x.kind))) if (!can(k)) skipped.push(k);
  return { configHome, dataHome, audioDir, outFile, audioLink, skipped };
}

async function startFakes(): Promise<void> {
  await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start()]);
  cloud.on('POST', '/api/v1/model-gateway/v1/chat/completions', chat);
  model.on('POST', '/v1/chat/completions', chat);
  cloud.on('POST', '/api/v1/model-gateway/v1/audio/speech', speakGateway);
  speech.on('POST', speechPath, speakDashScope);
  speech.on('GET', '/audio/clip.wav', (r) => {
    const q = new URLSearchParams(r.query);
    return { type: 'audio/wav', body: clipWav(Number(q.get('ms') ?? 300), Number(q.get('v') ?? 1200)) };
  });
  // The cloud out of reach: everything but the model gateway's chat and speech (the account,
  // its credits, the catalogue, the drive).
  cloud.unreachable = (r) => {
    if (!faults.cloud || r.path.startsWith('/api/v1/model-gateway/v1/')) return false;
    counts.cloudDropped++;
    return true;
  };
}

// The program as the bench drives it: its window's page (a new one for each copy of the
// program) and the anchor console's, the server as the page has it (followed through every
// kill: the bench's own requests go there directly), the server's events, the sessions seen
// live, the room, and what the bell listed.
class Rig {
  readonly live = new Live();
  readonly tree: Tree;
  readonly output: Output;
  readonly sessions: BenchSession[] = [];
  readonly bellSeen: string[] = [];
  anchor: PageDriver | null = null;
  conn: { port: number; token: string } | null = null;
  knownServer = 0;
  epoch = 0; // the servers followed since live
  room = '';

  constructor(
    readonly p: Program,
    public page: PageDriver,
  ) {
    this.tree = new Tree(() => p.pid);
    this.output = new Output(p.output);
  }

  setPageRenderer(): void {
    const r = renderersOf(this.p.pid);
    if (r.length !== 1) throw new Error(`expected the page's renderer alone, found ${r.length}`);
    this.tree.pageRenderer = r[0]!;
  }

  async api<T = unknown>(method: string, path: string, body?: unknown): Promise<{ status: number; json: T }> {
    const c = this.conn;
    if (!c) throw new Error('no server');
    const r = await fetch(`http://127.0.0.1:${c.port}${path}`, {
      method,
      headers: { Authorization: `Bearer ${c.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10_000),
    });
    const text = await r.text();
    return { status: r.status, json: (text ? JSON.parse(text) : null) as T };
  }

  async connect(): Promise<void> {
    const server = serverOf(this.p.pid);
    const c = await within(this.p.connection(), 5000, 'the connection');
    if (!c?.port || (this.conn && c.port === this.conn.port && c.token === this.conn.token && this.knownServer !== server)) throw new Error('the page has no new connection yet');
    this.conn = c;
    await this.live.open(c.port, c.token, server);
    this.knownServer = server;
  }

  async current() {
    return (await this.api<{ state: string; paused: boolean; sessionId: string; health?: { code?: string } }>('GET', '/api/live/current')).json;
  }

  // A room with two products and a host, made through the API, its scripts written.
  async makeRoom(): Promise<void> {
    const prod = await this.api<{ id: string }>('POST', '/api/products', { title: '保温杯', sellingPoints: '保温', price: '39.9' });
    const prod2 = await this.api<{ id: string }>('POST', '/api/products', { title: '帆布包', sellingPoints: '能装', price: '59' });
    const host = await this.api<{ id: string }>('POST', '/api/rules', { name: '小美', template: '', enabled: true, voice: '' });
    const room = (await this.api<{ id: string }>('POST', '/api/rooms', { name: '晚场', loopMode: 'sequence', hostIds: [host.json.id] })).json.id;
    this.room = room;
    await this.api('PUT', `/api/rooms/${room}/products`, [
      { productId: prod.json.id, isFocus: false },
      { productId: prod2.json.id, isFocus: false },
    ]);
    await this.api('POST', `/api/rooms/${room}/scripts/generate`);
    await until(async () => {
      const s = (await this.api<{ lines: unknown[] }[]>('GET', `/api/rooms/${room}/scripts`)).json;
      return s.length === 2 && s.every((x) => x.lines.length > 0);
    }, 'the scripts', 60_000);
  }

  // A busy room's answers: a pick every REPLY_EVERY_S (the feed's setting, which a resume keeps).
  async replyEvery(): Promise<void> {
    const r = await this.api('PUT', '/api/anchor/settings', { replyEverySec: P.replyEveryS, autoReply: true, capture: true });
    if (r.status !== 200) throw new Error(`the comment settings: ${r.status}`);
  }

  async noteSession(how: 'hand' | 'auto', began: number): Promise<void> {
    const cur = await this.current();
    const last = this.sessions[this.sessions.length - 1];
    if (last && !last.to) last.to = Date.now();
    // The bench's WebSocket was open before the session began where the bench started it or
    // asked for its resume.
    this.sessions.push({ id: cur.sessionId, from: began, to: 0, how, end: '', whole: (how === 'hand' || P.benchResumes > 0) && this.live.openedAt <= began && this.live.server === this.knownServer, server: this.knownServer });
  }

  // From the go-live page to the live console, as the operator does it.
  async goLive(): Promise<void> {
    await this.replyEvery();
    await this.page.go(`#/rooms/${this.room}/start`);
    await this.page.click('button', '/^手机/');
    await this.page.waitFor(`document.querySelector('[data-code="device"]')?.getAttribute('data-level') === 'warn'`, 'the device check warns');
    await this.page.click('button', '开始播报');
    const began = Date.now();
    await this.page.click('button', '仍然开播');
    await this.page.waitFor(`location.hash === ${JSON.stringify(`#/rooms/${this.room}/live`)}`, 'the live console');
    await this.page.waitFor(`document.body.innerText.includes('● LIVE')`, 'the console live');
    await until(async () => (await this.current()).state === 'running', 'running', 60_000);
    await this.noteSession('hand', began);
  }

  // The comments panel opens the anchor console (clicked again should its window not come).
  async openAnchor(): Promise<void> {
    this.anchor = await this.p.openAnchor(this.page);
  }

  // The codes the bell's list of recent alerts holds (the list opened and closed again).
  async bell(): Promise<string[]> {
    await this.page.click('button', '/^通知/');
    const codes = await this.page.waitFor<string[]>(
      `(() => { const l = document.querySelector('[aria-label="最近告警"]'); return l && [...l.querySelectorAll('li[data-code]')].map((e) => e.dataset.code); })()`,
      'the recent alerts',
    );
    await this.page.click('button', '/^通知/');
    return codes;
  }
}

// Everything up to the live time: the folders and the fakes, the program signed in through its
// window (the relaunched copy is the one to follow), its server reached, a room made and live
// from the console, the anchor console open. The live time starts there.
async function setUp(plan: Planned[]): Promise<{ rig: Rig; log: Log; folders: Folders }> {
  const folders = makeFolders(plan);
  await startFakes();
  const p = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs: P.gapMs, configHome: folders.configHome, dataHome: folders.dataHome, output: folders.outFile, audioFile: folders.audioLink });
  program = p;
  const log = new Log();

  p.start();
  let page: PageDriver = await p.attach(1);
  await page.waitFor(`(() => { const b = H.find('button', '登录'); return b && H.visible(b); })()`, 'the sign-in form', 60_000);
  page = await p.signIn(page, (next) => next.shown('HomePage'));
  const rig = new Rig(p, page);
  rig.setPageRenderer();
  await rig.connect();
  await rig.makeRoom();
  await rig.goLive();
  await rig.openAnchor();
  log.liveFrom = Date.now();
  rig.output.reopened(); // the room's start selected its device
  return { rig, log, folders };
}

// The windows of the run (the start, each fault, each pause), and the boundaries the gap rule of
// the clips is not applied across: pauses, kills, speech failing, the device lost (and the grace
// after each).
interface Spans {
  windows: Window[];
  boundaries: Boundaries;
}

// ---- the room's traffic: the viewers' comments, the operator's inserts and pauses ----

const insertLine = () => `插播一下，${mark()}号福利马上开始，大家别走开。`;

class Traffic {
  readonly comments: Comment[] = [];
  readonly inserts: Insert[] = [];
  readonly pauses: [number, number][] = [];

  constructor(
    private readonly rig: Rig,
    private readonly spans: Spans,
  ) {}

  // Comments typed into the anchor console, n at once (a flood's batch).
  async addComment(flood: boolean, n = 1): Promise<void> {
    const anchor = this.rig.anchor;
    if (!anchor) return;
    const rows: [string, string][] = [];
    for (let i = 0; i < n; i++) {
      const m = mark();
      const user = flood ? `刷屏${m}` : `观众${m}`;
      rows.push([user, commentText(marked, m)]);
    }
    await within(anchor.eval(`(${JSON.stringify(rows)}.forEach(([u, t]) => addRow([[u, 'name'], [t, 'text']])), true)`), 5000, 'the anchor console');
    const at = Date.now();
    for (const [user, text] of rows) this.comments.push({ user, text, at, flood, apart: '' });
  }

  async insert(text: string): Promise<void> {
    await this.rig.page.fill('插播内容', text);
    await this.rig.page.click('button', '当前句后立即插播');
    this.inserts.push({ text, at: Date.now(), apart: false, shownFailed: false });
  }

  async pause(): Promise<void> {
    this.spans.boundaries.push([Date.now(), Number.POSITIVE_INFINITY]);
    this.pauses.push([Date.now(), Number.POSITIVE_INFINITY]);
    await this.rig.page.click('button', '暂停播报');
    await this.rig.page.waitFor(`H.text('[data-testid="now-speaking"]') === '已暂停播报'`, 'paused');
  }

  async unpause(): Promise<void> {
    await this.rig.page.click('button', '继续播报');
    await this.rig.page.ready('button', '暂停播报');
  }

  // The pause over at t: its window, and its boundary with a grace of 2 s.
  unpaused(t: number): void {
    this.spans.boundaries[this.spans.boundaries.length - 1]![1] = t + 2000;
    this.pauses[this.pauses.length - 1]![1] = t;
    this.spans.windows.push({ kind: 'pause', from: this.pauses[this.pauses.length - 1]![0], to: t });
  }

  // Comments and inserts posted in the minute before a kill at `at`: counted apart.
  markApart(at: number): void {
    for (const c of this.comments) if (at - c.at < beforeKillMs && !c.apart) c.apart = 'kill';
    for (const x of this.inserts) if (at - x.at < beforeKillMs) x.apart = true;
  }

  // The anchor console open, to type comments into.
  anchorOpen(): boolean {
    return this.rig.anchor !== null;
  }

  // The comments whose outcome is judged.
  judged(): Comment[] {
    return this.comments.filter((c) => !c.apart && !c.flood);
  }
}

// ---- the readings on their beats: the server followed, the output's gaps, the server's
// health and the feed's counts, the page's health panel ----

class Watch {
  readonly gaps: Transitions<SpokenStart>;
  readonly serverSeen: Seen[] = [];
  readonly pageSeen: (Seen & { shown: boolean })[] = [];
  readonly feedTotals: { at: number; server: number; total: number }[] = [];
  private readonly statusSeen = new Map<string, { status: string; reason: string; reply: string }>();
  // A new server being followed.
  private reconnecting = false;
  private stopping = false;
  private readonly stops: (() => void)[] = [];

  constructor(
    private readonly rig: Rig,
    private readonly log: Log,
    spans: Spans,
    private readonly inserts: Insert[],
  ) {
    this.gaps = new Transitions<SpokenStart>(P.gapMs * 48, (v) => book.get(v), spans.boundaries, (w) => this.wrongGap(w));
  }

  // Each on its own beat; none throws.
  start(): void {
    const { rig, log } = this;
    // A server the program started again: the bench follows it.
    this.stops.push(
      this.beat(500, async () => {
        const s = serverOf(rig.p.pid);
        if (!s || s === rig.knownServer || this.reconnecting) return;
        this.reconnecting = true;
        try {
          await rig.connect();
          rig.epoch++;
          log.note(`following the new server ${s}`);
        } finally {
          this.reconnecting = false;
        }
      }),
    );
    this.stops.push(
      this.beat(1000, async () => {
        rig.output.scan();
        this.judge();
      }),
    );
    this.stops.push(
      this.beat(1000, async () => {
        const server = rig.knownServer;
        const cur = await rig.current();
        this.serverSeen.push({ at: Date.now(), codes: cur.health?.code && cur.health.code !== 'ok' ? [cur.health.code] : [] });
        const st = (await rig.api<{ total: number; recent: { user: string; text: string; status?: string; reason?: string; reply?: string }[] }>('GET', '/api/anchor/status')).json;
        this.feedTotals.push({ at: Date.now(), server, total: st.total });
        for (const r of st.recent) {
          if (!r.status) continue;
          this.statusSeen.set(r.user, { status: r.status, reason: r.reason ?? '', reply: r.reply ?? '' });
          if (!rig.live.outcomes.has(r.user)) rig.live.outcomes.set(r.user, { user: r.user, text: r.text, status: r.status, reason: r.reason ?? '', reply: r.reply ?? '', at: Date.now(), via: 'status' });
        }
      }),
    );
    this.stops.push(
      this.beat(1000, async () => {
        const v = await within(
          rig.page.eval<{ shown: boolean; codes: string[]; box: string; failure: string }>(
            `(() => { const s = document.querySelector('section[aria-label="直播健康状态"]'); return { shown: !!s, codes: s ? [...s.querySelectorAll('[data-code]')].map((e) => e.dataset.code) : [], box: document.querySelector('#live-insert')?.value ?? '', failure: document.querySelector('[data-testid="insert-failure"]')?.textContent ?? '' }; })()`,
          ),
          3000,
          'the health panel',
        );
        this.pageSeen.push({ at: Date.now(), codes: v.codes, shown: v.shown });
        // An insert the console gave back into its box (its speech failed) is shown failed.
        // (one sent within the last 3 s may still be in the box on its way out)
        if (v.box || v.failure) for (const x of this.inserts) if (Date.now() - x.at > 3000 && (x.text === v.box.trim() || (v.failure && v.failure.includes(x.text)))) x.shownFailed = true;
      }),
    );
  }

  // The transitions between the clips that have ended so far.
  judge(): void {
    this.gaps.take(this.rig.live.starts, this.rig.output.clips);
  }

  // The console shown live, with a server the bench has.
  consoleLive(): boolean {
    return this.pageSeen.length > 0 && this.pageSeen[this.pageSeen.length - 1]!.shown && this.rig.conn !== null && !this.reconnecting;
  }

  // The beats stopped, and the output read and judged a last time.
  stop(): void {
    this.stopping = true;
    for (const s of this.stops) s();
    this.rig.output.scan();
    this.judge();
  }

  private beat(ms: number, fn: () => Promise<void> | void): () => void {
    let busy = false;
    const t = setInterval(() => {
      if (busy || this.stopping) return;
      busy = true;
      Promise.resolve()
        .then(fn)
        .catch(() => {})
        .finally(() => (busy = false));
    }, ms);
    return () => clearInterval(t);
  }

  // A wrong silence, with what led to it: the events around it, the starts before it with what
  // waited behind each.
  private wrongGap(w: WrongGap<SpokenStart>): void {
    const { live } = this.rig;
    const { before, start, beforeFrames, silence: s, text } = w;
    const { clock, note, fail } = this.log;
    const gap = P.gapMs * 48;
    const i = live.starts.indexOf(start);
    note(`the events around it: ${live.recent.filter((x) => x.at >= before.at - 1500 && x.at <= start.at + 300).map((x) => `${x.at - before.at} ${x.type} ${x.brief}`).join(' || ')}`);
    note(`the starts before it: ${live.starts.slice(Math.max(0, i - 6), i + 2).map((x) => `${clock(x.at)}.${String(x.at % 1000).padStart(3, '0')} q${x.queueSize}${x.insertId ? ' insert' : ''} "${x.text.slice(0, 14)}"`).join(' | ')}; the clip before ${beforeFrames} frames`);
    fail(w.verdict === 'short' ? `a silence of ${s} frames, less than the gap of ${gap}, before "${text}"` : `a silence of ${s} frames (gap ${gap}) before "${text}" although ${before.queueSize} clips were waiting`);
  }
}

// ---- the sampler: each process's memory, CPU and open files, with the run's counts ----

class Sampler {
  readonly samples: Sample[] = [];
  private lastTicks = new Map<number, number>();
  private lastSampleAt = Date.now();

  // fault: the kind of the fault under way ('' for none).
  constructor(
    private readonly rig: Rig,
    private readonly log: Log,
    private readonly gaps: Transitions<SpokenStart>,
    private readonly traffic: Traffic,
    private readonly fault: () => string,
    private readonly audioDir: string,
  ) {}

  // The first sample, the CPU counted from each process's ticks so far.
  async first(): Promise<void> {
    for (const pr of this.rig.tree.list()) this.lastTicks.set(pr.pid, readStat(pr.pid)?.ticks ?? 0);
    await this.sample();
  }

  async sample(): Promise<void> {
    const { rig, gaps, traffic } = this;
    const { live } = rig;
    const { comments, inserts } = traffic;
    const now = Date.now();
    const secs = (now - this.lastSampleAt) / 1000;
    const procs: Record<string, ProcSample> = {};
    const ticks = new Map<number, number>();
    for (const pr of rig.tree.list()) {
      const st = readStat(pr.pid);
      if (!st) continue;
      ticks.set(pr.pid, st.ticks);
      const from = this.lastTicks.get(pr.pid);
      const span = from === undefined ? Math.min(secs, uptime() - st.started) : secs;
      const cpu = span < 5 ? 0 : ((st.ticks - (from ?? 0)) / 100 / span) * 100;
      procs[pr.label] = { pid: pr.pid, ...memMiB(pr.pid), cpu, fds: openFiles(pr.pid) };
    }
    this.lastTicks = ticks;
    this.lastSampleAt = now;
    const stats = await within(rig.page.eval<{ state: string; errors: number; alerts: number }>('window.__qnLiveStats()'), 3000, 'stats').catch(() => ({ state: '?', errors: -1, alerts: -1 }));
    const s: Sample = {
      t: Math.round((now - this.log.liveFrom) / 1000),
      epoch: rig.epoch,
      procs,
      faults: this.fault(),
      gapsExact: gaps.exact,
      gapsLonger: gaps.longer,
      gapFaults: gaps.wrong,
      answers: [...live.outcomes.values()].filter((o) => o.status === 'replied' && (live.spoken.get(o.reply) ?? 0) > 0).length,
      comments: comments.filter((c) => !c.flood).length,
      flood: comments.filter((c) => c.flood).length,
      outcomes: comments.filter((c) => live.outcomes.has(c.user)).length,
      inserts: inserts.length,
      insertsSpoken: inserts.filter((x) => live.spoken.has(x.text)).length,
      alerts: stats.alerts,
      pageErrors: stats.errors,
    };
    this.samples.push(s);
    // The fakes' request logs are not needed: kept short.
    for (const f of [cloud, model, speech]) f.requests.length = 0;
    const tot = Object.values(procs).reduce((a, x) => ({ rss: a.rss + x.rss, cpu: a.cpu + x.cpu }), { rss: 0, cpu: 0 });
    console.log(
      `[soak] ${this.log.clock()} ${Object.entries(procs)
        .map(([l, x]) => `${l} ${x.rss.toFixed(0)}/${x.own.toFixed(0)} MiB ${x.cpu.toFixed(1)} % ${x.fds} fds`)
        .join(' | ')} | tree ${tot.rss.toFixed(0)} MiB ${tot.cpu.toFixed(1)} % | gaps ${gaps.exact} exact, ${gaps.longer} longer, ${gaps.wrong} wrong | answers ${s.answers} | comments ${s.outcomes}/${s.comments + s.flood} | inserts ${s.insertsSpoken}/${s.inserts} | alerts ${s.alerts}${s.faults ? ` | fault ${s.faults}` : ''} | audio tmpfs free ${(freeBytes(this.audioDir) / 1048576).toFixed(0)} MiB`,
    );
  }
}

// ---- the fault runner: each planned fault applied and undone on its schedule ----

// A fault's phase: an action at a time from its start.
interface FaultStep {
  afterS: number;
  act: () => void;
}

class FaultRunner {
  readonly done: Done[] = [];
  // Processes a killed desktop program left behind.
  readonly leftBehind: string[] = [];
  // A flood under way: the schedule posts its batches.
  floodActive = false;
  private planIdx = 0;
  private active: { d: Done; steps: FaultStep[]; boundary: [number, number] | null; counts: typeof counts } | null = null;

  constructor(
    private readonly plan: Planned[],
    private readonly rig: Rig,
    private readonly log: Log,
    private readonly folders: Folders,
    private readonly spans: Spans,
    private readonly traffic: Traffic,
  ) {}

  // A fault with a duration under way.
  get busy(): boolean {
    return this.active !== null;
  }

  // The kind of the fault under way ('' for none).
  current(): string {
    return this.active ? this.active.d.plan.kind : '';
  }

  // When the next fault of the plan is due (never, once the plan is through).
  nextAt(): number {
    return this.planIdx < this.plan.length ? this.log.liveFrom + this.plan[this.planIdx]!.at * 1000 : Number.POSITIVE_INFINITY;
  }

  // When the last fault ended (0: none yet).
  lastEnd(): number {
    return Math.max(0, ...this.done.map((x) => x.to));
  }

  // The fault under way's next phases that are due, or else the next fault of the plan if it is
  // due and the room not paused. True when a fault began (or was skipped): the schedule looks
  // again before it does anything else.
  async tick(now: number, paused: boolean): Promise<boolean> {
    const { log, spans } = this;
    if (this.active) {
      const a = this.active;
      while (a.steps.length && now >= a.d.from + a.steps[0]!.afterS * 1000) {
        const s = a.steps.shift()!;
        await log.step(`${a.d.plan.kind}`, async () => s.act());
        if (!a.steps.length) {
          a.d.to = Date.now();
          spans.windows.push({ kind: a.d.plan.kind, from: a.d.from, to: a.d.to });
          if (a.boundary) a.boundary[1] = a.d.to + P.backS * 1000;
          const c = a.counts;
          a.d.info.push(
            a.d.plan.kind === 'model'
              ? `model calls refused ${counts.modelRefused - c.modelRefused}, of them rounds ${counts.roundsRefused - c.roundsRefused}`
              : a.d.plan.kind === 'tts'
                ? `syntheses refused ${counts.ttsRefused - c.ttsRefused}`
                : a.d.plan.kind === 'cloud'
                  ? `requests dropped ${counts.cloudDropped - c.cloudDropped}`
                  : a.d.plan.kind === 'flood'
                    ? `${this.traffic.comments.filter((x) => x.flood && x.at >= a.d.from).length} comments`
                    : '',
          );
          log.note(`${a.d.plan.kind} ends`);
          this.active = null;
        }
      }
      return false;
    }
    if (!(this.planIdx < this.plan.length && now >= this.log.liveFrom + this.plan[this.planIdx]!.at * 1000 && !paused)) return false;
    const pl = this.plan[this.planIdx++]!;
    const d: Done = { plan: pl, from: Date.now(), to: 0, skipped: false, info: [] };
    this.done.push(d);
    if (this.folders.skipped.includes(pl.kind)) {
      d.info.push('skipped: no tmpfs (the bench is not root)');
      d.skipped = true;
      d.to = d.from;
      return true;
    }
    log.note(`${pl.kind}${pl.capped ? ' (past the cap)' : ''} begins`);
    if (pl.kind === 'kill' || pl.kind === 'desktop') {
      await log.step(pl.kind, () => (pl.kind === 'kill' ? this.killServer(d) : this.killDesktop(d)));
      if (!d.to) d.to = Date.now();
      spans.windows.push({ kind: pl.kind, from: d.from, to: d.to });
      log.note(`${pl.kind} ends: the room live again after ${((d.to - d.from) / 1000).toFixed(1)} s (${d.resumed?.code ?? '?'})`);
    } else {
      // Comments still waiting when a flood begins are settled while the flood fills the
      // feed's list of 30: their outcomes are not to be read.
      if (pl.kind === 'flood') for (const c of this.traffic.comments) if (!c.apart && (!this.rig.live.outcomes.has(c.user) || d.from - c.at < beforeFloodMs)) c.apart = 'flood';
      const boundary: [number, number] | null = pl.kind === 'tts' || pl.kind === 'device' ? [d.from, Number.POSITIVE_INFINITY] : null;
      if (boundary) spans.boundaries.push(boundary);
      this.active = { d, steps: this.phases(pl.kind), boundary, counts: { ...counts } };
    }
    return true;
  }

  // A fault with a duration: its phases, each an action at a time from its start.
  private phases(k: FaultKind): FaultStep[] {
    const { audioDir, audioLink, outFile, configHome, dataHome } = this.folders;
    switch (k) {
      case 'tts':
        return [
          { afterS: 0, act: () => (faults.tts = 'fail') },
          { afterS: P.ttsFailS, act: () => (faults.tts = 'slow') },
          { afterS: P.ttsFailS + P.ttsSlowS, act: () => (faults.tts = 'ok') },
        ];
      case 'model':
        return [
          { afterS: 0, act: () => (faults.model = true) },
          { afterS: P.modelFailS, act: () => (faults.model = false) },
        ];
      case 'cloud':
        return [
          { afterS: 0, act: () => (faults.cloud = true) },
          { afterS: P.cloudDownS, act: () => (faults.cloud = false) },
        ];
      case 'device':
        return [
          {
            afterS: 0,
            act: () => {
              pointLink(audioLink, '/dev/full');
              fill(audioDir);
            },
          },
          {
            afterS: P.deviceLostS,
            act: () => {
              unfill(audioDir);
              pointLink(audioLink, outFile);
            },
          },
        ];
      case 'flood':
        return [
          { afterS: 0, act: () => (this.floodActive = true) },
          { afterS: P.floodS, act: () => (this.floodActive = false) },
        ];
      case 'diskConfig':
      case 'diskData': {
        const dir = k === 'diskConfig' ? configHome : dataHome;
        return [
          { afterS: 0, act: () => void fill(dir) },
          { afterS: P.diskFullS, act: () => unfill(dir) },
        ];
      }
      default:
        return [];
    }
  }

  private running(boundMs: number) {
    return until(
      async () => {
        const c = await this.rig.current().catch(() => null);
        return c?.state === 'running' ? c : undefined;
      },
      'the room running again',
      boundMs,
    );
  }

  // The resume the desktop program asks for after a server it restarted, or after it found
  // itself killed; the bench asks in its place until it does. The answer, or what the server
  // says of the last one.
  private async resume(reason: 'server-died' | 'desktop-restarted') {
    const { rig } = this;
    if (P.benchResumes) {
      const r = await rig.api<{ code?: string; count?: number; error?: string }>('POST', '/api/live/autoresume', { reason });
      return { code: r.status === 200 ? 'resumed' : (r.json.code ?? String(r.status)), count: r.json.count, message: r.json.error ?? '' };
    }
    const l = await until(
      async () => {
        const a = (await rig.api<{ last: { code?: string; count?: number; message?: string; at?: number } | null }>('GET', '/api/live/autoresume').catch(() => null))?.json;
        return a?.last ? a.last : undefined;
      },
      'the desktop program to ask for the resume',
      60_000,
    );
    return { code: l.code || 'resumed', count: l.count, message: l.message ?? '' };
  }

  // After the page came back from a kill: the bell announces the resume ("autoresume"), or the
  // refusal at the cap ("autoresume_cap"); a page that saw the broadcast end lists that too.
  private async readBell(d: Done): Promise<void> {
    const { rig, log } = this;
    let codes: string[] = [];
    const want = (c: string[]) => (d.plan.capped ? c.includes('autoresume_cap') : c.includes('autoresume') || c.includes('ended_unexpectedly'));
    const end = Date.now() + P.raiseS * 1000;
    while (Date.now() < end) {
      codes = await within(rig.bell(), 5000, 'the bell').catch(() => []);
      if (want(codes)) break;
      await sleep(1000);
    }
    d.bell = codes;
    rig.bellSeen.push(...codes);
    if (!want(codes)) log.fail(`${d.plan.kind} at ${log.clock(d.from)}: the bell does not announce ${d.plan.capped ? 'the refusal at the cap' : 'the resume'} within ${P.raiseS} s of the page's return (${JSON.stringify(codes)})`);
  }

  private async killServer(d: Done): Promise<void> {
    const { rig, log, spans } = this;
    const server = rig.knownServer || serverOf(rig.p.pid);
    this.traffic.markApart(Date.now());
    const window: [number, number] = [Date.now(), Number.POSITIVE_INFINITY];
    spans.boundaries.push(window);
    const last = rig.sessions[rig.sessions.length - 1];
    if (last) (last.to = Date.now(), (last.end = d.plan.capped ? 'capped' : 'kill'));
    process.kill(server, 'SIGKILL');
    await until(() => rig.knownServer !== server && rig.knownServer !== 0 && rig.conn !== null, 'the bench following a new server', 60_000);
    await rig.page.waitFor(`document.querySelector('[aria-label="本场状态"]') !== null || document.body.innerText.includes('● LIVE')`, 'the console again', 30_000).catch(() => {});
    const asked = Date.now();
    const r = await this.resume('server-died');
    d.resumed = { code: r.code, count: r.count, ms: Date.now() - asked };
    if (d.plan.capped) {
      if (r.code !== 'cap') log.fail(`the kill past the cap: the resume answered ${r.code}, not "cap"`);
      // The operator starts the room again by hand (never capped).
      await this.readBell(d);
      await rig.goLive();
      rig.output.reopened();
      spans.windows.push({ kind: 'cap', from: d.from, to: Date.now() });
    } else {
      if (r.code !== 'resumed') log.fail(`the kill at ${log.clock(d.from)}: the resume answered ${r.code} (${r.message})`);
      await this.running(30_000);
      await rig.noteSession('auto', P.benchResumes ? asked : d.from);
      await this.readBell(d);
    }
    d.to = Date.now();
    window[1] = d.to + P.backS * 1000;
  }

  private async killDesktop(d: Done): Promise<void> {
    const { rig, log, spans } = this;
    const { p } = rig;
    this.traffic.markApart(Date.now());
    const window: [number, number] = [Date.now(), Number.POSITIVE_INFINITY];
    spans.boundaries.push(window);
    const last = rig.sessions[rig.sessions.length - 1];
    if (last) (last.to = Date.now(), (last.end = 'desktop'));
    const old = p.pid;
    const copies = p.ports().length;
    rig.anchor?.close();
    rig.anchor = null;
    rig.page.close();
    process.kill(old, 'SIGKILL');
    // The server goes when it sees its parent gone (it looks every 2 s); the web engine's
    // processes with the program. What is left after 10 s is counted and ended.
    await until(() => !alive(old) && p.ours().length === 0, 'the program and its processes gone', 10_000).catch(() => {
      const left = p.ours();
      this.leftBehind.push(...left.map((x) => `${comm(x)} ${x} at ${log.clock()}`));
      log.note(`left behind after the desktop program's kill: ${left.map((x) => `${comm(x)} ${x}`).join(', ')}`);
      for (const x of left) {
        try {
          process.kill(x, 'SIGKILL');
        } catch {
          // gone
        }
      }
    });
    rig.conn = null;
    rig.knownServer = 0;
    p.start();
    rig.page = await p.follow(copies + 1, (next) => next.shown('HomePage').catch(() => next.waitFor(`document.body.innerText.length > 0`, 'a page')));
    rig.setPageRenderer();
    await until(() => rig.knownServer !== 0 && rig.conn !== null, 'the bench following the new server', 60_000);
    rig.epoch++;
    const asked = Date.now();
    const r = await this.resume('desktop-restarted');
    d.resumed = { code: r.code, count: r.count, ms: Date.now() - asked };
    if (r.code !== 'resumed') log.fail(`the desktop program's kill at ${log.clock(d.from)}: the resume answered ${r.code} (${r.message})`);
    await this.running(30_000);
    await rig.noteSession('auto', P.benchResumes ? asked : d.from);
    // The console again (a navigation), and the anchor console's window, which went with the
    // program: the operator opens it again.
    await rig.page.go(`#/rooms/${rig.room}/live`);
    await rig.page.waitFor(`document.body.innerText.includes('● LIVE')`, 'the console live', 30_000);
    await this.readBell(d);
    await rig.openAnchor();
    d.to = Date.now();
    window[1] = d.to + P.backS * 1000;
  }
}

// ---- live: the schedule ----

// The first sample, then until the run's length is past and the last fault undone: the faults on
// their plan and, between them, a pause every PAUSE_S (away from the faults), a flood's batches,
// an insert every INSERT_S, a viewer's comment every few seconds, a sample every SAMPLE_S. A pause
// under way at the end is ended.
async function liveSchedule(log: Log, faultRunner: FaultRunner, traffic: Traffic, sampler: Sampler, watch: Watch): Promise<void> {
  const { liveFrom, step } = log;
  const endAt = liveFrom + P.lengthS * 1000;
  const jitter = () => (P.commentMinS + Math.random() * (P.commentMaxS - P.commentMinS)) * 1000;
  let nextComment = Date.now() + 3000;
  let nextInsert = liveFrom + P.insertS * 1000;
  let nextPause = liveFrom + P.pauseS * 1000;
  let resumeAt = 0;
  let nextSample = liveFrom + P.sampleS * 1000;
  let nextFlood = 0;
  await sampler.first();

  while (Date.now() < endAt || faultRunner.busy) {
    const now = Date.now();
    // A fault's next phase, or the next fault of the plan.
    if (await faultRunner.tick(now, resumeAt !== 0)) continue;
    const lastEnd = faultRunner.lastEnd();
    const nextFault = faultRunner.nextAt();
    if (now < endAt && now >= nextPause && !resumeAt && !faultRunner.busy && watch.consoleLive() && now - lastEnd > P.settleS * 1000 && nextFault - now > (P.pausedS + P.settleS) * 1000) {
      await step('pause', () => traffic.pause());
      resumeAt = Date.now() + P.pausedS * 1000;
      nextPause = Date.now() + P.pauseS * 1000;
    } else if (resumeAt && now >= resumeAt) {
      await step('resume', () => traffic.unpause());
      traffic.unpaused(Date.now());
      resumeAt = 0;
    } else if (faultRunner.floodActive && now >= nextFlood) {
      // A flood: a batch every quarter second.
      await step('flood', () => traffic.addComment(true, Math.max(1, Math.round(P.floodPerS / 4))));
      nextFlood = now + 250;
    } else if (now < endAt && now >= nextInsert && watch.consoleLive()) {
      const text = insertLine();
      await step('insert', () => traffic.insert(text));
      nextInsert = Date.now() + P.insertS * 1000;
    } else if (now < endAt && now >= nextComment && !faultRunner.floodActive && traffic.anchorOpen()) {
      await step('comment', () => traffic.addComment(false));
      nextComment = Date.now() + jitter();
    } else if (now >= nextSample) {
      await step('sample', () => sampler.sample());
      while (nextSample <= Date.now()) nextSample += P.sampleS * 1000;
    } else await sleep(50);
  }
  if (resumeAt) {
    await step('resume', () => traffic.unpause());
    traffic.unpaused(Date.now());
  }
}

// ---- the end: the last outcomes, then stop through the console ----

// How long the room was live before the end's waiting.
async function windDown(log: Log, rig: Rig, traffic: Traffic, watch: Watch, sampler: Sampler): Promise<number> {
  const { step } = log;
  const { live } = rig;
  const { inserts } = traffic;
  const liveFor = (Date.now() - log.liveFrom) / 1000;
  const settleEnd = Date.now() + settleMs;
  const spokenOrFailed = () => inserts.filter((x) => live.spoken.has(x.text)).length + live.insertFailed.filter((f) => !live.starts.some((s) => s.insertId === f.insertId)).length;
  const settled = () => traffic.judged().every((c) => live.outcomes.has(c.user)) && spokenOrFailed() >= inserts.filter((x) => !x.apart).length;
  while (!settled() && Date.now() < settleEnd) await sleep(1000);
  await sleep(2000);
  await step('sample', () => sampler.sample());
  await step('the alerts at the end', async () => {
    rig.bellSeen.push(...(await rig.bell()));
  });
  await step('stop', async () => {
    await rig.page.click('button', '关闭直播');
    await rig.page.click('button', '确认关闭');
    await until(async () => (await rig.current()).state === 'idle', 'idle');
  });
  const lastSession = rig.sessions[rig.sessions.length - 1];
  if (lastSession && !lastSession.to) (lastSession.to = Date.now(), (lastSession.end = 'stop'));
  await sleep(1500);
  watch.stop();
  return liveFor;
}

// ---- the verdicts ----

// What the run leaves for the verdicts and the report.
interface Ran {
  plan: Planned[];
  log: Log;
  rig: Rig;
  folders: Folders;
  spans: Spans;
  traffic: Traffic;
  runner: FaultRunner;
  watch: Watch;
  samples: Sample[];
  liveFor: number; // s
}

// A session's record, as the server gives it.
interface RecordEvent {
  seq: number;
  at: number;
  endAt: number;
  kind: string;
  detail: Record<string, unknown>;
}
interface Rec {
  session: { id: string; status?: string };
  settings: { reply?: { everySec?: number; autoReply?: boolean; capture?: boolean } };
  totals: { spokenMs: number; silentMs: number; silentByCause: Record<string, number>; sentences: number; answers: number; inserts: number; comments: number };
  events: RecordEvent[];
  previousSessionId: string;
  nextSessionId: string;
  endReason: string;
}

// The session record of every session the bench saw, and of any it links to.
async function readRecords(rig: Rig, log: Log): Promise<Map<string, Rec>> {
  const records = new Map<string, Rec>();
  const ids = rig.sessions.map((s) => s.id);
  for (let i = 0; i < ids.length; i++) {
    const id = ids[i]!;
    if (!id || records.has(id)) continue;
    const r = await wholeRecord((m, path) => rig.api<Rec>(m, path), id).catch((err) => ({ status: 0, json: String(err) as unknown as Rec }));
    if (r.status !== 200) {
      log.fail(`the record of ${id}: ${r.status} ${JSON.stringify(r.json)}`);
      continue;
    }
    records.set(id, r.json);
    for (const linked of [r.json.previousSessionId, r.json.nextSessionId]) if (linked && !ids.includes(linked)) ids.push(linked);
  }
  return records;
}

// Every verdict, its failures told to the log in this order; what the report shows of them.
interface Verdicts {
  sj: SilenceJudgement;
  faultRows: string[];
  resumedAt: number[];
  most: number;
  recordRows: string[];
  comments: CommentVerdict;
  inserts: InsertVerdict;
  growth: Growth[];
  answered: number;
}

function verdicts(ran: Ran, records: Map<string, Rec>): Verdicts {
  const { log, spans, watch } = ran;
  const { clock, fail } = log;
  const rec = recordSpans(records.values());

  // Silences: inside a fault window, and named by the record with a cause that fits.
  const sj = judgeSilences(watch.gaps.silences, spans.windows, rec.silences, { gapMs: P.gapMs, graceMs: P.backS * 1000, slackMs });
  for (const s of sj.outside) fail(`a silence of ${(s.to - s.from).toFixed(0)} ms at ${clock(s.from)} lies in no fault window`);
  for (const s of sj.unnamed) fail(`a silence of ${(s.to - s.from).toFixed(0)} ms at ${clock(s.from)} is not in the session record`);
  for (const m of sj.miscaused) fail(`a silence of ${(m.silence.to - m.silence.from).toFixed(0)} ms at ${clock(m.silence.from)} in a ${m.kind} window: the record's cause is "${m.cause}"`);
  // The record's fault windows against the bench's.
  const fj = judgeFaultWindows(spans.windows, rec.faults, P.backS * 1000, slackMs);
  for (const w of fj.missing) fail(`the ${w.kind} fault at ${clock(w.from)}: the session record has no window of it`);
  for (const r of fj.stray) fail(`the record's "${r.fault}" window at ${clock(r.from)} lies in no fault of the bench`);

  const faultRows = judgeFaults(ran, rec.faults);
  // Resumes: no 15 minutes held more than three (the one past the cap refused).
  const resumedAt = ran.runner.done.filter((d) => d.resumed?.code === 'resumed').map((d) => d.from / 1000);
  const most = mostWithin(resumedAt, resumeWindowS);
  if (most > 3) fail(`${most} resumes of the room within 15 minutes`);
  const recordRows = judgeSessions(ran, records);
  const comments = judgeComments(ran);
  const inserts = judgeInserts(ran);
  const growth = judgeGrowth(ran);
  const answered = judgePace(ran);
  return { sj, faultRows, resumedAt, most, recordRows, comments, inserts, growth, answered };
}

const healthCode: Partial<Record<FaultKind, string>> = { tts: 'tts_failing', device: 'audio_device_lost' };

// Each fault: its health state and alert raised and cleared in time, and the room speaking with
// exact gaps again soon after its end. A row of the faults' table for each.
function judgeFaults(ran: Ran, recFaults: RecordFault[]): string[] {
  const { log, watch } = ran;
  const { clock, fail, rel } = log;
  const { done } = ran.runner;
  const { serverSeen, pageSeen } = watch;
  const { silences, transitions } = watch.gaps;
  const faultRows: string[] = [];
  for (const d of done) {
    const k = d.plan.kind;
    const end = d.to || d.from;
    const next = done[done.indexOf(d) + 1]?.from ?? Date.now();
    const cells: string[] = [];
    const code = healthCode[k];
    if (code) {
      const raiseBound = (k === 'tts' ? P.tripS : P.raiseS) * 1000;
      for (const [who, seen] of [['server', serverSeen], ['page', pageSeen]] as const) {
        const h = healthTimes(code, { from: d.from, to: end }, seen, next);
        cells.push(`${who} "${code}" ${h.raisedAfter === null ? 'never' : (h.raisedAfter / 1000).toFixed(1)} / ${h.clearedAfter === null ? 'never' : (h.clearedAfter / 1000).toFixed(1)}`);
        if (h.raisedAfter === null || h.raisedAfter > raiseBound) fail(`${k} at ${clock(d.from)}: "${code}" on the ${who} ${h.raisedAfter === null ? 'never raised' : `raised after ${(h.raisedAfter / 1000).toFixed(1)} s`} (bound ${raiseBound / 1000} s)`);
        else if (h.clearedAfter === null || h.clearedAfter > P.clearS * 1000) fail(`${k} at ${clock(d.from)}: "${code}" on the ${who} ${h.clearedAfter === null ? 'never cleared' : `cleared ${(h.clearedAfter / 1000).toFixed(1)} s after the end`} (bound ${P.clearS} s)`);
      }
      if (k === 'tts') {
        // The page tells of the failing speech at once: its errors' alert, before the gate trips.
        const first = pageSeen.find((x) => x.at >= d.from && x.at <= next && (x.codes.includes('errors') || x.codes.includes(code)));
        const after = first ? first.at - d.from : null;
        cells.push(`page's first alert ${after === null ? 'never' : `${(after / 1000).toFixed(1)} (${first!.codes.join(', ')})`}`);
        if (after === null || after > P.raiseS * 1000) fail(`tts at ${clock(d.from)}: the page raised no alert within ${P.raiseS} s`);
      }
    } else if (k === 'kill' || k === 'desktop') {
      cells.push(`bell: ${[...new Set(d.bell ?? [])].join(', ') || '–'}`);
      // No alert of the lost connection stays once the room is back.
      const stuck = pageSeen.filter((s) => s.at > end + P.clearS * 1000 && s.at < next && s.codes.some((c) => c.startsWith('ws_')));
      if (stuck.length) fail(`${k} at ${clock(d.from)}: the page still shows ${stuck[0]!.codes.join(', ')} ${P.clearS} s after the room was back`);
      if (k === 'desktop') {
        const src = pageSeen.filter((s) => s.at > end + P.clearS * 1000 && s.at < next && s.codes.includes('comment_source'));
        if (src.length) fail(`desktop at ${clock(d.from)}: the page still shows "comment_source" ${P.clearS} s after the anchor console was open again`);
      }
    } else cells.push('–');
    const back = backAt(end, transitions);
    const backMs = back === null ? null : back - end;
    if (!d.skipped && (back === null || (backMs ?? 0) > P.backS * 1000) && next - end > P.backS * 1000) {
      fail(`${k} at ${clock(d.from)}: no speech with exact gaps ${back === null ? 'after its end' : `until ${(backMs! / 1000).toFixed(1)} s after its end`} (bound ${P.backS} s)`);
    }
    const inside = silences.filter((s) => s.from >= d.from - slackMs && s.to <= end + P.backS * 1000 && s.to - s.from > 2 * P.gapMs);
    const recKinds = [...new Set(recFaults.filter((r) => r.from >= d.from - slackMs && r.from <= end + P.backS * 1000).map((r) => r.fault))];
    const extra: string[] = d.info.filter(Boolean);
    if (d.resumed) extra.push(`resume: ${d.resumed.code}${d.resumed.count ? ` (第 ${d.resumed.count} 次)` : ''}`);
    faultRows.push(
      `| ${done.indexOf(d) + 1} | ${k}${d.plan.capped ? ' (past the cap)' : ''} | ${rel(d.from)} | ${((end - d.from) / 1000).toFixed(0)} | ${cells.join('; ')} | ${backMs === null ? 'never' : (Math.max(0, backMs) / 1000).toFixed(1)} | ${inside.length}${inside.length ? `, longest ${(Math.max(...inside.map((s) => s.to - s.from)) / 1000).toFixed(1)} s` : ''} | ${recKinds.join(', ') || '–'} | ${extra.join('; ') || '–'} |`,
    );
  }
  return faultRows;
}

// The record against what the bench saw, session by session. A row of the records' table for
// each session with a record.
function judgeSessions(ran: Ran, records: Map<string, Rec>): string[] {
  const { log, rig, watch, traffic } = ran;
  const { fail, rel } = log;
  const { live, sessions } = rig;
  const { feedTotals } = watch;
  const { comments } = traffic;
  const recordRows: string[] = [];
  for (let i = 0; i < sessions.length; i++) {
    const s = sessions[i]!;
    const r = records.get(s.id);
    if (!r) continue;
    const to = s.to || Date.now();
    const starts = live.starts.filter((x) => x.server === s.server && x.at >= s.from && x.at <= to + 1000);
    const whole = s.whole;
    const sentences = starts.length;
    const replies = new Set([...live.outcomes.values()].filter((o) => o.status === 'replied').map((o) => o.reply));
    const answers = starts.filter((x) => replies.has(x.text)).length;
    const ins = starts.filter((x) => x.insertId).length;
    const killed = s.end === 'kill' || s.end === 'desktop' || s.end === 'capped';
    // A kill takes what the last second did not write yet.
    const cut = killed ? starts.filter((x) => x.at > to - 2000).length : 0;
    const check = (what: string, rec: number, bench: number, slack: number) => {
      if (rec > bench + (whole ? 0 : 1e9) || rec < bench - slack) fail(`session ${s.id}: the record counts ${rec} ${what}, the bench saw ${bench}`);
    };
    check('sentences', r.totals.sentences, sentences, cut);
    check('answers', r.totals.answers, answers, cut);
    check('inserts', r.totals.inserts, ins, cut);
    const endEntry = r.events.find((e) => e.kind === 'end');
    const endReason = String(endEntry?.detail.reason ?? r.endReason ?? '');
    if (killed && endReason !== 'crash') fail(`session ${s.id} was killed: the record ends with "${endReason}", not "crash"`);
    if (s.end === 'stop' && endReason !== 'operator') fail(`session ${s.id} was stopped: the record ends with "${endReason}", not "operator"`);
    const startEntry = r.events.find((e) => e.kind === 'start');
    const by = String(startEntry?.detail.by ?? '');
    if (by !== (s.how === 'auto' ? 'auto' : 'hand')) fail(`session ${s.id}: the record's start is by "${by}", the bench's by ${s.how}`);
    if (s.how === 'auto') {
      const prev = sessions[i - 1];
      if (prev && r.previousSessionId !== prev.id) fail(`session ${s.id}: the record continues "${r.previousSessionId}", not ${prev.id}`);
      if (!r.events.some((e) => e.kind === 'autoresume')) fail(`session ${s.id}: resumed, the record has no "autoresume" entry`);
      if (r.settings.reply?.everySec !== P.replyEveryS) fail(`session ${s.id}: resumed with the comment answers every ${r.settings.reply?.everySec} s, not ${P.replyEveryS}`);
    }
    if (s.end === 'capped' && !r.events.some((e) => e.kind === 'autoresume.refused' && e.detail.code === 'cap')) fail(`session ${s.id}: the record of the session past the cap has no "autoresume.refused" "cap"`);
    // Comments taken in while live, from the feed's own count.
    const tot = feedTotals.filter((f) => f.server === s.server && f.at >= s.from && f.at <= to);
    const taken = tot.length ? tot[tot.length - 1]!.total - (feedTotals.filter((f) => f.server === s.server && f.at < s.from).pop()?.total ?? 0) : 0;
    // Those near either end may fall on either side of it (the poller posts every 3 s).
    const near = comments.filter((c) => Math.abs(c.at - s.from) < 8000 || Math.abs(c.at - to) < 8000).length;
    if (Math.abs(r.totals.comments - taken) > near) fail(`session ${s.id}: the record counts ${r.totals.comments} comments taken in, the feed ${taken} (±${near})`);
    recordRows.push(
      `| ${s.id} | ${rel(s.from)}–${rel(to)} | ${s.how} → ${s.end || '?'} | ${endReason} | ${r.totals.sentences} / ${sentences} | ${r.totals.answers} / ${answers} | ${r.totals.inserts} / ${ins} | ${r.totals.comments} / ${taken} | ${(r.totals.silentMs / 1000).toFixed(1)} s: ${Object.entries(r.totals.silentByCause).map(([c, ms]) => `${c} ${(ms / 1000).toFixed(1)}`).join(', ')} | ${r.events.filter((e) => e.kind === 'fault').map((e) => String(e.detail.fault)).join(', ') || '–'} |`,
    );
  }
  return recordRows;
}

interface CommentVerdict {
  missing: Comment[]; // judged, without an outcome
  outcomeCount: Map<string, number>; // every comment's outcome ("none" for none)
}

// Comments: each an outcome; none answered twice.
function judgeComments(ran: Ran): CommentVerdict {
  const { fail, clock } = ran.log;
  const { live } = ran.rig;
  const missing = ran.traffic.judged().filter((c) => !live.outcomes.has(c.user));
  for (const c of missing.slice(0, 20)) fail(`the comment "${c.text}" of ${c.user} (posted at ${clock(c.at)}) got no outcome`);
  if (missing.length > 20) fail(`… and ${missing.length - 20} more comments without an outcome`);
  const twice = [...live.outcomeEvents].filter(([, n]) => n > 1);
  for (const [user, n] of twice.slice(0, 10)) fail(`the comment of ${user} was answered ${n} times`);
  const repliedTwice = [...live.outcomes.values()].filter((o) => o.status === 'replied' && (live.spoken.get(o.reply) ?? 0) > 1);
  for (const o of repliedTwice.slice(0, 10)) fail(`the answer to ${o.user} was spoken ${live.spoken.get(o.reply)} times`);
  const outcomeCount = new Map<string, number>();
  for (const c of ran.traffic.comments) {
    const o = live.outcomes.get(c.user);
    const k = o ? `${o.status}${o.reason ? ` (${o.reason})` : ''}` : 'none';
    outcomeCount.set(k, (outcomeCount.get(k) ?? 0) + 1);
  }
  return { missing, outcomeCount };
}

interface InsertVerdict {
  spoken: Insert[];
  failed: { insertId: string; reason: string; at: number }[]; // told failed, never spoken
}

// Inserts: each spoken or told failed, none twice.
function judgeInserts(ran: Ran): InsertVerdict {
  const { fail, clock } = ran.log;
  const { live } = ran.rig;
  const { inserts } = ran.traffic;
  const spokenInserts = inserts.filter((x) => live.spoken.has(x.text));
  const failedInserts = live.insertFailed.filter((f) => !live.starts.some((s) => s.insertId === f.insertId));
  // Not spoken: told failed by the server ("insert.failed"), which the console shows by giving
  // the line back into its box.
  const unspoken = inserts.filter((x) => !x.apart && !live.spoken.has(x.text));
  const lost = unspoken.filter((x) => !x.shownFailed);
  if (unspoken.length > failedInserts.length) fail(`${unspoken.length} inserts not spoken, ${failedInserts.length} told failed`);
  for (const x of lost) fail(`the insert "${x.text}" (at ${clock(x.at)}) was neither spoken nor shown failed on the console`);
  for (const x of inserts.filter((x) => (live.spoken.get(x.text) ?? 0) > 1)) fail(`the insert "${x.text}" was spoken ${live.spoken.get(x.text)} times`);
  const bothWays = live.insertFailed.filter((f) => live.starts.some((s) => s.insertId === f.insertId));
  for (const f of bothWays) fail(`the insert ${f.insertId} was spoken and told failed`);
  return { spoken: spokenInserts, failed: failedInserts };
}

// Memory and open files per process: flat after the warm-up, one slope within each stretch (a
// process started again, or a page reloaded, begins anew after its own warm-up).
function judgeGrowth(ran: Ran): Growth[] {
  const growth = memoryGrowth(ran.samples, { warmupS: P.warmupS, stretchWarmupS: P.stretchWarmupS, viewWarmupS: P.viewWarmupS, stretchMinS: P.stretchMinS });
  for (const { label, slope, files } of growth) {
    if (slope !== null && slope > P.growthMiBH) ran.log.fail(`${label}: memory grew ${slope.toFixed(1)} MiB an hour after the warm-up (bound ${P.growthMiBH})`);
    if (files !== null && files > P.filesH) ran.log.fail(`${label}: open files grew ${files.toFixed(1)} an hour after the warm-up (bound ${P.filesH})`);
  }
  return growth;
}

// The pace: a day's events in two hours. The answers spoken.
function judgePace(ran: Ran): number {
  const { live } = ran.rig;
  const { comments, inserts } = ran.traffic;
  const { done } = ran.runner;
  const scale = P.lengthS / 7200;
  const normal = comments.filter((c) => !c.flood);
  const answered = [...live.outcomes.values()].filter((o) => o.status === 'replied' && (live.spoken.get(o.reply) ?? 0) > 0).length;
  const pace: [string, number, number][] = [
    ['comments ingested (the flood aside)', normal.length, Math.floor(2400 * scale)],
    ['answers spoken', answered, Math.floor(480 * scale)],
    ['inserts', inserts.length, Math.floor(100 * scale)],
  ];
  if (!only.length && P.rounds >= 3) {
    for (const k of ['kill', 'desktop', 'tts', 'model', 'cloud', 'device', 'flood', 'diskConfig'] as FaultKind[]) {
      pace.push([`${k} faults`, done.filter((d) => d.plan.kind === k && !d.skipped).length, k === 'kill' ? P.serverKills : k === 'desktop' ? P.desktopKills : P.rounds]);
    }
  }
  for (const [what, got, least] of pace) if (got < least) ran.log.fail(`the pace: ${got} ${what}, fewer than ${least}`);
  return answered;
}

// ---- the report: the memory plot, the samples' file, the tables ----

function report(ran: Ran, records: Map<string, Rec>, v: Verdicts): void {
  const { plan, rig, traffic, samples, liveFor } = ran;
  const { liveFrom } = ran.log;
  const { live, output, sessions, bellSeen } = rig;
  const { windows } = ran.spans;
  const { done, leftBehind } = ran.runner;
  const { comments, inserts, pauses } = traffic;
  const gaps = ran.watch.gaps;
  const { silences } = gaps;
  const { sj, growth, answered } = v;
  const { missing, outcomeCount } = v.comments;
  const labels = growth.map((g) => g.label);
  mkdirSync(outDir, { recursive: true });
  const marksS = [
    ...windows.filter((w) => w.kind !== 'start').map((w) => ({ kind: w.kind, from: (w.from - liveFrom) / 1000, to: (w.to - liveFrom) / 1000, capped: false })),
    ...done.filter((d) => d.plan.capped).map((d) => ({ kind: 'kill' as const, from: (d.from - liveFrom) / 1000, to: (d.from - liveFrom) / 1000, capped: true })),
  ];
  writeFileSync(join(outDir, 'soak-memory.svg'), plot(samples, marksS));
  writeFileSync(
    join(outDir, 'soak-samples.json'),
    JSON.stringify(
      {
        params: P,
        plan,
        liveFrom,
        faults: done.map((d) => ({ kind: d.plan.kind, capped: !!d.plan.capped, from: (d.from - liveFrom) / 1000, to: (d.to - liveFrom) / 1000, resumed: d.resumed, bell: d.bell, info: d.info })),
        windows: windows.map((w) => ({ ...w, from: (w.from - liveFrom) / 1000, to: (w.to - liveFrom) / 1000 })),
        samples,
        silences: silences.filter((s) => s.to - s.from > 2 * P.gapMs).map((s) => ({ from: (s.from - liveFrom) / 1000, ms: Math.round(s.to - s.from) })),
        records: [...records.values()],
        comments: comments.map((c) => ({ ...c, outcome: live.outcomes.get(c.user) ?? null })),
        inserts: inserts.map((x) => ({ ...x, at: (x.at - liveFrom) / 1000, spoken: live.spoken.get(x.text) ?? 0 })),
        insertFailed: live.insertFailed.map((f) => ({ ...f, at: (f.at - liveFrom) / 1000 })),
        counts,
        leftBehind,
      },
      null,
      1,
    ),
  );
  const head = ['min', ...labels.map((l) => `${l}: RSS / less files (MiB) / CPU % / files`), 'fault', 'gaps exact / longer / wrong', 'answers', 'comments with outcome', 'inserts spoken', 'page alerts'];
  const lines = [`| ${head.join(' | ')} |`, `|${head.map(() => '---:').join('|')}|`];
  for (const s of samples) {
    const cells = labels.map((l) => {
      const x = s.procs[l];
      return x ? `${x.rss.toFixed(0)} / ${x.own.toFixed(1)} / ${x.cpu.toFixed(1)} / ${x.fds}` : '–';
    });
    lines.push(`| ${(s.t / 60).toFixed(1)} | ${cells.join(' | ')} | ${s.faults || '–'} | ${s.gapsExact} / ${s.gapsLonger} / ${s.gapFaults} | ${s.answers} | ${s.outcomes} / ${s.comments + s.flood} | ${s.insertsSpoken} / ${s.inserts} | ${s.alerts} |`);
  }
  const faultTable = [
    '| # | fault | at (min) | lasted (s) | health raised / cleared after (s) | exact gaps again after (s) | silences inside | record windows | notes |',
    '|---:|---|---:|---:|---|---:|---|---|---|',
    ...v.faultRows,
  ];
  const recordTable = ['| session | live (min) | start → end | record\'s end | sentences record / bench | answers | inserts | comments | silent | faults |', '|---|---|---|---|---|---|---|---|---|---|', ...v.recordRows];
  const normal = comments.filter((c) => !c.flood);
  const flood = comments.filter((c) => c.flood);
  const longSilences = silences.filter((s) => s.to - s.from > 2 * P.gapMs);
  const spokenInserts = v.inserts.spoken;
  const failedInserts = v.inserts.failed;
  const summary = [
    '| name | value |',
    '|---|---|',
    `| live | ${(liveFor / 60).toFixed(1)} min; ${done.length} faults (${[...new Set(done.map((d) => d.plan.kind))].map((k) => `${k} ×${done.filter((d) => d.plan.kind === k).length}`).join(', ')}), ${pauses.length} pauses; ${sessions.length} sessions |`,
    `| periods | ${JSON.stringify(P)}${only.length ? `; only ${only.join(',')}` : ''}${ran.folders.skipped.length ? `; skipped ${ran.folders.skipped.join(',')}` : ''} |`,
    `| output | ${output.restarts} new files (a new server or the device opened again), ${output.clips.length} clips, ${output.mismatched} frames whose channels differ; ${gaps.unmatched} clips not matched to a start |`,
    `| silences between clips | ${gaps.exact} exactly ${P.gapMs} ms, ${gaps.longer} longer with no clip waiting, ${gaps.wrong} wrong, ${gaps.skipped} not judged by the gap rule (across a pause, a kill, speech failing or the device lost); longest judged ${(gaps.longest / 48).toFixed(0)} ms; ${longSilences.length} longer than twice the gap (${sj.outside.length} outside the fault windows, ${sj.unnamed.length} not in the record, ${sj.miscaused.length} with another cause) |`,
    `| comments | ${normal.length} posted (the flood aside), ${traffic.judged().length} judged, ${missing.length} without an outcome, ${normal.filter((c) => c.apart === 'kill').length} in the minute before a kill and ${normal.filter((c) => c.apart === 'flood').length} just before a flood (${normal.filter((c) => c.apart && live.outcomes.has(c.user)).length} of them with an outcome); flood ${flood.length} posted, ${flood.filter((c) => live.outcomes.has(c.user)).length} seen with an outcome (the feed's status lists its newest 30); outcomes: ${[...outcomeCount].sort((a, b) => b[1] - a[1]).map(([k, n]) => `${k} ${n}`).join(', ')} |`,
    `| answers spoken | ${answered} |`,
    `| inserts | ${inserts.length} posted, ${spokenInserts.length} spoken, ${failedInserts.length} told failed (${[...new Set(failedInserts.map((f) => f.reason.slice(0, 24)))].join('; ')}), ${inserts.filter((x) => x.shownFailed).length} given back into the console's box, ${inserts.filter((x) => x.apart).length} in the minute before a kill |`,
    `| faults' fakes | speech refused ${counts.ttsRefused}, model refused ${counts.modelRefused} (of them rounds ${counts.roundsRefused}; rounds asked ${counts.roundsAsked}), cloud requests dropped ${counts.cloudDropped} |`,
    `| resumes | ${v.resumedAt.length} resumed, at most ${v.most} within 15 min; ${done.filter((d) => d.resumed && d.resumed.code !== 'resumed').map((d) => d.resumed!.code).join(', ') || 'none'} refused; ${P.benchResumes ? 'asked by the bench (QUILLON_SOAK_BENCH_RESUMES=1)' : 'asked by the desktop program'} |`,
    `| bell | ${[...new Set(bellSeen)].map((c) => `${c} ×${bellSeen.filter((a) => a === c).length}`).join(', ') || 'none'} |`,
    `| left behind by a killed desktop program | ${leftBehind.join(', ') || 'nothing'} |`,
    `| page errors | ${samples[samples.length - 1]?.pageErrors ?? '?'} at the end |`,
    ...growth.map((g) => `| ${g.label} | less file pages ${g.first.toFixed(1)} → ${g.last.toFixed(1)} MiB (max ${g.max.toFixed(1)}), slope ${g.slope === null ? 'n/a' : `${g.slope.toFixed(1)} MiB/h`} (bound ${P.growthMiBH}); open files ${g.fds}, slope ${g.files === null ? 'n/a' : `${g.files.toFixed(1)}/h`} (bound ${P.filesH}) |`),
    `| plot | ${join(outDir, 'soak-memory.svg')} (${Object.values(bandNames).join(', ')}) |`,
    `| load | ${readFileSync('/proc/loadavg', 'utf8').trim()} |`,
  ];
  console.log(['', ...lines, '', ...faultTable, '', ...recordTable, '', ...summary, ''].join('\n'));
}

// ---- the soak: set up, live under the faults with the readings and the samples, the end, the
// verdicts, the report ----

describe('whole product soak', () => {
  it('stays live for hours under a day of faults', { timeout: (P.lengthS + 2400) * 1000 }, async () => {
    const plan = thePlan();
    const { rig, log, folders } = await setUp(plan);
    const spans: Spans = { windows: [{ kind: 'start', from: log.liveFrom - 120_000, to: log.liveFrom + 5000 }], boundaries: [] };
    const traffic = new Traffic(rig, spans);
    const watch = new Watch(rig, log, spans, traffic.inserts);
    watch.start();
    const runner = new FaultRunner(plan, rig, log, folders, spans, traffic);
    const sampler = new Sampler(rig, log, watch.gaps, traffic, () => runner.current(), folders.audioDir);
    await liveSchedule(log, runner, traffic, sampler, watch);
    const liveFor = await windDown(log, rig, traffic, watch, sampler);
    const ran: Ran = { plan, log, rig, folders, spans, traffic, runner, watch, samples: sampler.samples, liveFor };
    const records = await readRecords(rig, log);
    report(ran, records, verdicts(ran, records));
    if (log.failures.length) throw new Error(`the soak failed ${log.failures.length} times:\n${log.failures.join('\n')}`);
  });
});
