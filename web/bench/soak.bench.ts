// The whole product's soak (npm run bench:soak, under Xvfb; no test runs it; scripts/bench-soak.sh
// builds and runs it): the real `quillon` of a build that is not a Release build
// (QUILLON_DESKTOP_BIN) with its server, the outside services faked on 127.0.0.1 as in the
// whole-product test, a room live on SDL's disk driver with the live console open in the window,
// for hours:
//   - a viewer's comment every 20–40 s through the fixture anchor console (a buying question, so
//     the feed picks each one at once), an operator's insert through the console every few
//     minutes, a pause and a resume through the console every half hour, and the server killed
//     once an hour: it must come back, the page must raise "ended_unexpectedly", and the soak then
//     starts the room again through the go-live page;
//   - every minute a sample: RSS (and RSS less file pages), CPU and open files of every process
//     of the program's tree (the program, the web engine's renderers and zygotes, the server and
//     any other), the silences between clips on the disk driver's output, answers spoken and the
//     page's alerts.
// At the end it prints a table of the samples and a summary, writes the memory of every process
// over time as an SVG plot (with the samples as JSON) and fails, with every reason, when:
//   - a silence between two clips is not the settings' gap to the frame although the player had
//     the next clip waiting (the server's own soak's rule: the fake speech service answers every
//     synthesis with a clip of one constant sample of its own, so every run of one sample on the
//     output is one clip and names its text, and a "speaking.sentence" whose queueSize is at
//     least 1 says the next clip was ready), or any silence is shorter than the gap; only
//     transitions that no pause and no kill lies across are judged;
//   - a viewer's comment gets no outcome (a "comment" event naming it); those posted in the
//     minute before a kill are counted apart, not judged;
//   - the memory of a process grows more than the bound per hour (the slope of its RSS less file
//     pages over the samples after the warm-up, fitted within each stretch between two kills,
//     where a process that is started again begins anew);
//   - a kill brings no "ended_unexpectedly" alert onto the page (seen in the bell's list).
//
// Every period is a parameter, in seconds unless said (the environment, QUILLON_SOAK_<NAME>):
//   LENGTH_S (7200) the live time; SAMPLE_S (60); COMMENT_MIN_S, COMMENT_MAX_S (20, 40);
//   INSERT_S (180); PAUSE_S (1800) between pauses, PAUSED_S (20) how long a pause lasts; KILL_S
//   (3600) between kills; WARMUP_S (900) samples left out of the memory slope; GROWTH_MIB_H (24)
//   the bound on each process's growth per hour; SPEECH_MS (120) the fake speech service's mean
//   answer time; GAP_MS (80) the settings' gap; OUT (../build/soak) where the plot and the samples
//   go. A 10-minute proof: LENGTH_S=600 KILL_S=240 PAUSE_S=180 INSERT_S=60 SAMPLE_S=30 WARMUP_S=120.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import WebSocket from 'ws';
import { afterAll, describe, it } from 'vitest';
import { chatReply, clipWav, FakeCloud, FakeModel, FakeSpeech, script, speechPath, type Recorded } from '../e2e/fakes';
import type { PageDriver } from '../e2e/whole/cdp';
import { childrenOf, cmdline, comm, FixtureConsoles, Program, renderersOf, serverOf, sleep, until } from '../e2e/whole/program';
import { Output, pooledSlope, verdict, type Start } from './soak-output';

const knob = (name: string, fallback: number) => {
  const v = Number(process.env[`QUILLON_SOAK_${name}`]);
  return Number.isFinite(v) && v > 0 ? v : fallback;
};
const P = {
  lengthS: knob('LENGTH_S', 7200),
  sampleS: knob('SAMPLE_S', 60),
  commentMinS: knob('COMMENT_MIN_S', 20),
  commentMaxS: knob('COMMENT_MAX_S', 40),
  insertS: knob('INSERT_S', 180),
  pauseS: knob('PAUSE_S', 1800),
  pausedS: knob('PAUSED_S', 20),
  killS: knob('KILL_S', 3600),
  warmupS: knob('WARMUP_S', 900),
  growthMiBH: knob('GROWTH_MIB_H', 24),
  speechMs: knob('SPEECH_MS', 120),
  gapMs: knob('GAP_MS', 80),
};
const outDir = resolve(process.env.QUILLON_SOAK_OUT ?? join(process.cwd(), '..', 'build', 'soak'));
// Comments posted this long before a kill may be lost with the server: counted apart.
const beforeKillMs = 60_000;
// How long the end waits for the last comments' outcomes (a buying question waits at most 180 s
// in the feed).
const settleMs = 200_000;

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new FixtureConsoles();
let program: Program | null = null;

// ---- the fakes: scripts, answers that name the viewer, one constant sample per synthesis ----

const between = (s: string, a: string, b: string) => {
  const i = s.indexOf(a);
  const j = i < 0 ? -1 : s.indexOf(b, i + a.length);
  return i < 0 || j < 0 ? '' : s.slice(i + a.length, j);
};
const answerLine = (nick: string, text: string) => `${nick}你好，主播收到你的留言啦，${text.slice(-2)}这款今天真的很划算哦`;

// Only the user's message names the viewer: the system prompt speaks of the tags too.
function chat(r: Recorded) {
  const messages = (JSON.parse(r.body || '{}') as { messages?: { role?: string; content?: string }[] }).messages ?? [];
  const asked = messages
    .filter((m) => m.role === 'user')
    .map((m) => m.content ?? '')
    .join('\n');
  const text = between(asked, '<观众评论>', '</观众评论>');
  return { body: chatReply(text ? answerLine(between(asked, '<观众昵称>', '</观众昵称>'), text) : script()) };
}

// sample → the text it was made for; the clip's length follows the text (12 ms a character,
// 240 to 1200 ms) and the answer comes after a jittered delay around the mean. Signed in, the
// program speaks through the maker's gateway (the clip in the answer), else through DashScope
// (the clip's address in the answer).
const book = new Map<number, string>();
let syntheses = 0;
let seed = 42;
function synthesis(text: string) {
  const sample = 1000 + (syntheses++ % 30000);
  book.set(sample, text);
  seed = (seed * 1103515245 + 12345) % 2147483648;
  const ms = Math.min(1200, Math.max(240, [...text].length * 12));
  return { sample, ms, delayMs: Math.round(P.speechMs / 2 + (P.speechMs * (seed % 1000)) / 1000) };
}
function speakGateway(r: Recorded) {
  const s = synthesis(String((JSON.parse(r.body || '{}') as { input?: string }).input ?? ''));
  return { type: 'audio/wav', body: clipWav(s.ms, s.sample), delayMs: s.delayMs };
}
function speakDashScope(r: Recorded) {
  const s = synthesis(String((JSON.parse(r.body || '{}') as { input?: { text?: string } }).input?.text ?? ''));
  return {
    body: JSON.stringify({ output: { audio: { url: `${speech.url}/audio/clip.wav?ms=${s.ms}&v=${s.sample}` } }, request_id: 'req-1' }),
    delayMs: s.delayMs,
  };
}

// Short unique marks for texts (no digits: the spoken-form rules would rewrite them).
const marks = ['甲', '乙', '丙', '丁', '戊', '己', '庚', '辛', '壬', '癸', '子', '丑', '寅', '卯', '辰', '巳', '午', '未', '申', '酉', '戌', '亥', '春', '夏', '秋', '冬', '梅', '兰', '竹', '菊'];
let marked = 0;
const mark = () => {
  const i = marked++;
  const n = marks.length;
  return (i >= n * n ? marks[Math.floor(i / (n * n)) % n]! : '') + marks[Math.floor(i / n) % n]! + marks[i % n]!;
};

// ---- the server's events, with their arrival times ----

interface Outcome {
  user: string;
  text: string;
  status: string;
  reply: string;
  at: number;
}

class Live {
  readonly starts: Start[] = [];
  readonly outcomes = new Map<string, Outcome>(); // by user
  readonly spoken = new Set<string>();
  private ws: WebSocket | null = null;

  async open(port: number, token: string): Promise<void> {
    this.ws?.close();
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
    ws.on('message', (d) => {
      const e = JSON.parse(String(d)) as { type: string; payload: Record<string, unknown> };
      const at = Date.now();
      if (e.type === 'speaking.sentence') {
        const text = String(e.payload.text ?? '');
        this.starts.push({ text, queueSize: Number(e.payload.queueSize ?? 0), at });
        this.spoken.add(text);
      } else if (e.type === 'comment') {
        const p = e.payload as Record<string, string>;
        this.outcomes.set(p.user ?? '', { user: p.user ?? '', text: p.text ?? '', status: p.status ?? '', reply: p.reply ?? '', at });
      }
    });
    ws.on('error', () => {});
    await new Promise<void>((res, rej) => {
      ws.once('open', () => res());
      ws.once('error', rej);
    });
    this.ws = ws;
  }

  close(): void {
    this.ws?.close();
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
// VmRSS, and the part of it that is no file's pages (anonymous and shared memory): the file pages
// of the program's libraries come and go with the machine's page cache, a leak shows in the rest.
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
// view was opened.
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
    else if (type === 'zygote' || type === 'renderer') {
      label = pid === this.pageRenderer ? 'renderer: page' : 'renderer: console view';
    } else if (type) label = type;
    else label = c || String(pid);
    // A label held by a living process gets a number; one whose process ended is taken over.
    const taken = new Set([...this.labels].filter(([p]) => readStat(p)).map(([, l]) => l));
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
      if (!readStat(pid)) return;
      out.push({ pid, label: this.labelOf(pid, parent, root) });
      for (const c of childrenOf(pid)) walk(c, pid);
    };
    walk(root, 0);
    return out;
  }
}

// ---- samples, judgement and the report ----

interface ProcSample {
  pid: number;
  rss: number;
  own: number; // RSS less file pages
  cpu: number;
  fds: number;
}
interface Sample {
  t: number; // seconds since live
  epoch: number; // kills so far
  procs: Record<string, ProcSample>;
  gapsExact: number;
  gapsLonger: number;
  gapFaults: number;
  answers: number;
  comments: number;
  outcomes: number;
  inserts: number;
  insertsSpoken: number;
  alerts: number;
  pageErrors: number;
  pageState: string;
}

const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#e377c2', '#17becf', '#7f7f7f', '#bcbd22'];
const esc = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');

// Memory of every process over time (RSS less file pages), the kills as red lines and the pauses as grey bands.
function plot(samples: Sample[], kills: number[], pauses: [number, number][]): string {
  const labels = [...new Set(samples.flatMap((s) => Object.keys(s.procs)))];
  const w = 960;
  const h = 480;
  const m = { l: 60, r: 220, t: 30, b: 45 };
  const tMax = Math.max(60, ...samples.map((s) => s.t));
  const yMax = Math.max(50, ...samples.flatMap((s) => Object.values(s.procs).map((p) => p.own))) * 1.08;
  const x = (t: number) => m.l + (t / tMax) * (w - m.l - m.r);
  const y = (v: number) => h - m.b - (v / yMax) * (h - m.t - m.b);
  const out: string[] = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" font-family="sans-serif" font-size="12">`,
    `<rect width="${w}" height="${h}" fill="#fff"/>`,
    `<text x="${m.l}" y="18" font-size="14">quillon soak: memory per process, RSS less file pages (MiB), over live time (min)</text>`,
  ];
  for (const [a, b] of pauses) out.push(`<rect x="${x(a).toFixed(1)}" y="${m.t}" width="${Math.max(1, x(b) - x(a)).toFixed(1)}" height="${h - m.t - m.b}" fill="#ddd"/>`);
  for (const k of kills) out.push(`<line x1="${x(k).toFixed(1)}" x2="${x(k).toFixed(1)}" y1="${m.t}" y2="${h - m.b}" stroke="#d00" stroke-dasharray="4 3"/>`);
  const yStep = yMax > 400 ? 100 : yMax > 200 ? 50 : 25;
  for (let v = 0; v <= yMax; v += yStep) {
    out.push(`<line x1="${m.l}" x2="${w - m.r}" y1="${y(v).toFixed(1)}" y2="${y(v).toFixed(1)}" stroke="#eee"/>`);
    out.push(`<text x="${m.l - 6}" y="${(y(v) + 4).toFixed(1)}" text-anchor="end">${v}</text>`);
  }
  const minutes = tMax / 60;
  const tStep = minutes > 240 ? 60 : minutes > 60 ? 15 : minutes > 20 ? 5 : 1;
  for (let mm = 0; mm <= minutes; mm += tStep) out.push(`<text x="${x(mm * 60).toFixed(1)}" y="${h - m.b + 16}" text-anchor="middle">${mm}</text>`);
  out.push(`<line x1="${m.l}" x2="${w - m.r}" y1="${h - m.b}" y2="${h - m.b}" stroke="#000"/><line x1="${m.l}" x2="${m.l}" y1="${m.t}" y2="${h - m.b}" stroke="#000"/>`);
  labels.forEach((label, i) => {
    const c = colours[i % colours.length]!;
    // One line per process (a new pid, as after a kill, starts a new line of the same colour).
    const byPid = new Map<number, string[]>();
    for (const s of samples) {
      const p = s.procs[label];
      if (p) byPid.set(p.pid, [...(byPid.get(p.pid) ?? []), `${x(s.t).toFixed(1)},${y(p.own).toFixed(1)}`]);
    }
    for (const pts of byPid.values()) out.push(`<polyline fill="none" stroke="${c}" stroke-width="1.6" points="${pts.join(' ')}"/>`);
    out.push(`<rect x="${w - m.r + 12}" y="${m.t + i * 18}" width="12" height="3" fill="${c}"/><text x="${w - m.r + 30}" y="${m.t + i * 18 + 5}">${esc(label)}</text>`);
  });
  const n = labels.length;
  out.push(`<line x1="${w - m.r + 12}" x2="${w - m.r + 24}" y1="${m.t + n * 18 + 2}" y2="${m.t + n * 18 + 2}" stroke="#d00" stroke-dasharray="4 3"/><text x="${w - m.r + 30}" y="${m.t + n * 18 + 5}">server killed</text>`);
  out.push(`<rect x="${w - m.r + 12}" y="${m.t + (n + 1) * 18 - 4}" width="12" height="10" fill="#ddd"/><text x="${w - m.r + 30}" y="${m.t + (n + 1) * 18 + 5}">paused</text>`);
  out.push('</svg>');
  return out.join('\n');
}

afterAll(async () => {
  program?.page?.close();
  program?.kill();
  await sleep(500);
  if (process.env.QUILLON_SOAK_KEEP) console.log(`home kept: ${program?.home}`);
  else program?.remove();
  await Promise.all([cloud.stop(), model.stop(), speech.stop(), consoles.stop()]);
});

describe('whole product soak', () => {
  it('stays live for hours', { timeout: (P.lengthS + 1800) * 1000 }, async () => {
    await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start()]);
    cloud.on('POST', '/api/v1/model-gateway/v1/chat/completions', chat);
    model.on('POST', '/v1/chat/completions', chat);
    cloud.on('POST', '/api/v1/model-gateway/v1/audio/speech', speakGateway);
    speech.on('POST', speechPath, speakDashScope);
    speech.on('GET', '/audio/clip.wav', (r) => {
      const q = new URLSearchParams(r.query);
      return { type: 'audio/wav', body: clipWav(Number(q.get('ms') ?? 300), Number(q.get('v') ?? 1200)) };
    });
    const p = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs: P.gapMs });
    program = p;
    const failures: string[] = [];
    const fail = (what: string) => {
      failures.push(`${clock()} ${what}`);
      console.log(`[soak] FAULT ${clock()} ${what}`);
    };
    let liveFrom = Date.now();
    const clock = () => {
      const s = Math.round((Date.now() - liveFrom) / 1000);
      return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
    };

    // Signed in through the window; the relaunched copy is the one to follow.
    p.start();
    let page: PageDriver = await p.attach(1);
    await page.waitFor(`(() => { const b = H.find('button', '登录'); return b && H.visible(b); })()`, 'the sign-in form', 60_000);
    page = await p.signIn(page, (next) => next.shown('HomePage'));
    const tree = new Tree(() => p.pid);
    const renderers = renderersOf(p.pid);
    if (renderers.length !== 1) throw new Error(`expected the page's renderer alone, found ${renderers.length}`);
    tree.pageRenderer = renderers[0]!;

    // A room with two products and a host, made through the API.
    const prod = await p.api<{ id: string }>('POST', '/api/products', { title: '保温杯', sellingPoints: '保温', price: '39.9' });
    const prod2 = await p.api<{ id: string }>('POST', '/api/products', { title: '帆布包', sellingPoints: '能装', price: '59' });
    const host = await p.api<{ id: string }>('POST', '/api/rules', { name: '小美', template: '', enabled: true, voice: '' });
    const room = (await p.api<{ id: string }>('POST', '/api/rooms', { name: '晚场', loopMode: 'sequence', hostIds: [host.json.id] })).json.id;
    await p.api('PUT', `/api/rooms/${room}/products`, [
      { productId: prod.json.id, isFocus: false },
      { productId: prod2.json.id, isFocus: false },
    ]);
    await p.api('POST', `/api/rooms/${room}/scripts/generate`);
    await until(async () => {
      const s = (await p.api<{ lines: unknown[] }[]>('GET', `/api/rooms/${room}/scripts`)).json;
      return s.length === 2 && s.every((x) => x.lines.length > 0);
    }, 'the scripts', 60_000);

    const live = new Live();
    const connect = async () => {
      const c = await p.connection();
      await live.open(c.port, c.token);
    };
    await connect();
    const current = async () => (await p.api<{ state: string; paused: boolean }>('GET', '/api/live/current')).json;

    // From the go-live page to the live console, as the operator does it.
    const goLive = async () => {
      await page.go(`#/rooms/${room}/start`);
      await page.click('button', '/^手机/');
      await page.waitFor(`document.querySelector('[data-code="device"]')?.getAttribute('data-level') === 'warn'`, 'the device check warns');
      await page.click('button', '开始播报');
      await page.click('button', '仍然开播');
      await page.waitFor(`location.hash === ${JSON.stringify(`#/rooms/${room}/live`)}`, 'the live console');
      await page.waitFor(`document.body.innerText.includes('● LIVE')`, 'the console live');
      await until(async () => (await current()).state === 'running', 'running', 60_000);
    };
    await goLive();

    // The comments panel opens the anchor console (clicked again should its window not come).
    let opened: PageDriver | undefined;
    for (let i = 0; i < 3 && !opened; i++) {
      await page.click('button', '连接抖音中控台', '评论管理');
      opened = await until(async () => p.consolePage('/anchor/dashboard').catch(() => undefined), 'the anchor console', 20_000).catch(() => undefined);
    }
    if (!opened) throw new Error(`the anchor console never opened:\n${p.err().slice(-3000)}`);
    let anchor: PageDriver = opened;
    liveFrom = Date.now();
    await anchor.waitFor(`document.readyState === 'complete' && typeof window.addRow === 'function'`, 'the dashboard');

    const output = new Output(p.output);
    output.reopened(); // the room's start selected its device
    // What no gap may be judged across: [from, to] in ms, pauses and kills.
    const boundaries: [number, number][] = [];
    const pauses: [number, number][] = [];
    const killsAt: number[] = [];
    const comments: { user: string; text: string; at: number; beforeKill: boolean }[] = [];
    const inserts: { text: string; at: number; beforeKill: boolean }[] = [];
    const alertsSeen: string[] = [];
    const samples: Sample[] = [];
    let judged = 0; // clips whose transition from the one before is judged
    let startCursor = 0;
    const byText = new Map<string, Start[]>();
    let gapsExact = 0;
    let gapsLonger = 0;
    let gapFaults = 0;
    let gapsSkipped = 0;
    let unmatched = 0;
    const unmatchedSeen: { value: number; frames: number; text: string | null }[] = [];
    let longest = 0;
    let prevStart: Start | null = null;
    const gap = P.gapMs * 48;

    // Transitions between the clips that have ended so far: each clip is matched, by the text its
    // sample names, with the oldest unmatched start of that text.
    const judge = () => {
      for (; startCursor < live.starts.length; startCursor++) {
        const s = live.starts[startCursor]!;
        byText.set(s.text, [...(byText.get(s.text) ?? []), s]);
      }
      for (; judged < output.complete(); judged++) {
        const clip = output.clips[judged]!;
        const text = book.get(clip.value);
        const start = text === undefined ? undefined : byText.get(text)?.shift();
        if (!start) {
          unmatched++;
          if (unmatchedSeen.length < 8) unmatchedSeen.push({ value: clip.value, frames: clip.frames, text: text ?? null });
        }
        const before = prevStart;
        prevStart = start ?? null;
        const s = clip.silenceBefore;
        const v = verdict(s, gap, before ?? undefined, start, boundaries);
        if (v === 'none') continue;
        if (v === 'skipped') {
          gapsSkipped++;
          continue;
        }
        longest = Math.max(longest, s);
        if (v === 'exact') gapsExact++;
        else if (v === 'longer') gapsLonger++;
        else {
          gapFaults++;
          fail(
            v === 'short'
              ? `a silence of ${s} frames, less than the gap of ${gap}, before "${text}"`
              : `a silence of ${s} frames (gap ${gap}) before "${text}" although ${before!.queueSize} clips were waiting`,
          );
        }
      }
    };

    const alerts = async () => {
      await page.click('button', '/^通知/');
      const codes = await page.waitFor<string[]>(
        `(() => { const l = document.querySelector('[aria-label="最近告警"]'); return l && [...l.querySelectorAll('li[data-code]')].map((e) => e.dataset.code); })()`,
        'the recent alerts',
      );
      await page.click('button', '/^通知/');
      return codes;
    };

    // Every process's CPU from its own user and system time (ended threads included).
    let lastTicks = new Map<number, number>();
    let lastSampleAt = Date.now();
    const sample = async () => {
      const now = Date.now();
      const secs = (now - lastSampleAt) / 1000;
      const procs: Record<string, ProcSample> = {};
      const ticks = new Map<number, number>();
      for (const pr of tree.list()) {
        const st = readStat(pr.pid);
        if (!st) continue;
        ticks.set(pr.pid, st.ticks);
        // A process that began within the window: over its own life.
        const from = lastTicks.get(pr.pid);
        const span = from === undefined ? Math.min(secs, uptime() - st.started) : secs;
        // (the first sample, right after the baseline, has no window to speak of)
        const cpu = span < 5 ? 0 : ((st.ticks - (from ?? 0)) / 100 / span) * 100;
        procs[pr.label] = { pid: pr.pid, ...memMiB(pr.pid), cpu, fds: openFiles(pr.pid) };
      }
      lastTicks = ticks;
      lastSampleAt = now;
      const stats = await page.eval<{ state: string; errors: number; alerts: number }>('window.__qnLiveStats()').catch(() => ({ state: '?', errors: -1, alerts: -1 }));
      const s: Sample = {
        t: Math.round((now - liveFrom) / 1000),
        epoch: killsAt.length,
        procs,
        gapsExact,
        gapsLonger,
        gapFaults,
        answers: comments.filter((c) => {
          const o = live.outcomes.get(c.user);
          return o?.status === 'replied' && live.spoken.has(o.reply);
        }).length,
        comments: comments.length,
        outcomes: comments.filter((c) => live.outcomes.has(c.user)).length,
        inserts: inserts.length,
        insertsSpoken: inserts.filter((x) => live.spoken.has(x.text)).length,
        alerts: stats.alerts,
        pageErrors: stats.errors,
        pageState: stats.state,
      };
      samples.push(s);
      const tot = Object.values(procs).reduce((a, x) => ({ rss: a.rss + x.rss, cpu: a.cpu + x.cpu }), { rss: 0, cpu: 0 });
      console.log(
        `[soak] ${clock()} ${Object.entries(procs)
          .map(([l, x]) => `${l} ${x.rss.toFixed(0)}/${x.own.toFixed(0)} MiB ${x.cpu.toFixed(1)} % ${x.fds} fds`)
          .join(' | ')} | tree ${tot.rss.toFixed(0)} MiB ${tot.cpu.toFixed(1)} % | gaps ${gapsExact} exact, ${gapsLonger} longer, ${gapFaults} wrong | answers ${s.answers} | comments ${s.outcomes}/${s.comments} | alerts ${s.alerts}`,
      );
    };

    const kill = async () => {
      const server = serverOf(p.pid);
      const at = Date.now();
      for (const c of [...comments, ...inserts]) if (at - c.at < beforeKillMs) c.beforeKill = true;
      const terminated = p.count('[sidecar] terminated');
      const connected = p.count('[page] [connection] ready on port ');
      const window: [number, number] = [at, Number.POSITIVE_INFINITY];
      boundaries.push(window);
      killsAt.push(at);
      process.kill(server, 'SIGKILL');
      await p.waitLog('[sidecar] terminated', terminated + 1);
      await p.waitLog('[page] [connection] ready on port ', connected + 1);
      await until(() => serverOf(p.pid) !== 0 && serverOf(p.pid) !== server, 'a new server');
      await connect();
      await page.waitFor(`document.querySelector('[aria-label="本场状态"]') !== null`, "the console's idle view");
      // The page remembers the broadcast across its reload and raises the alert.
      let codes: string[] = [];
      const end = Date.now() + 20_000;
      while (!codes.includes('ended_unexpectedly') && Date.now() < end) {
        codes = await alerts().catch(() => []);
        if (!codes.includes('ended_unexpectedly')) await sleep(1000);
      }
      alertsSeen.push(...codes);
      if (!codes.includes('ended_unexpectedly')) fail(`no "ended_unexpectedly" alert on the page after the kill (alerts: ${JSON.stringify(codes)})`);
      await goLive();
      output.reopened();
      window[1] = Date.now();
    };

    // ---- live: the schedule ----
    const endAt = liveFrom + P.lengthS * 1000;
    const jitter = () => (P.commentMinS + Math.random() * (P.commentMaxS - P.commentMinS)) * 1000;
    let nextComment = Date.now() + 5000;
    let nextInsert = liveFrom + P.insertS * 1000;
    let nextPause = liveFrom + P.pauseS * 1000;
    let resumeAt = 0;
    let nextKill = liveFrom + P.killS * 1000;
    let nextSample = liveFrom + P.sampleS * 1000;
    let nextScan = 0;
    lastSampleAt = Date.now();
    for (const pr of tree.list()) lastTicks.set(pr.pid, readStat(pr.pid)?.ticks ?? 0);
    await sample();
    const step = async (what: string, fn: () => Promise<void>) => {
      try {
        await fn();
      } catch (err) {
        fail(`${what}: ${err instanceof Error ? err.message : String(err)}`);
      }
    };
    while (Date.now() < endAt) {
      const now = Date.now();
      if (now >= nextScan) {
        output.scan();
        judge();
        nextScan = now + 1000;
      }
      if (now >= nextKill && !resumeAt) {
        await step('kill', kill);
        nextKill = Date.now() + P.killS * 1000;
        anchor = (await p.consolePage('/anchor/dashboard').catch(() => undefined)) ?? anchor;
      } else if (now >= nextPause && !resumeAt) {
        await step('pause', async () => {
          boundaries.push([Date.now(), Number.POSITIVE_INFINITY]);
          pauses.push([Date.now(), Number.POSITIVE_INFINITY]);
          await page.click('button', '暂停播报');
          await page.waitFor(`H.text('[data-testid="now-speaking"]') === '已暂停播报'`, 'paused');
        });
        resumeAt = Date.now() + P.pausedS * 1000;
        nextPause = Date.now() + P.pauseS * 1000;
      } else if (resumeAt && now >= resumeAt) {
        await step('resume', async () => {
          await page.click('button', '继续播报');
          await page.ready('button', '暂停播报');
        });
        const t = Date.now();
        boundaries[boundaries.length - 1]![1] = t + 2000;
        pauses[pauses.length - 1]![1] = t;
        resumeAt = 0;
      } else if (now >= nextInsert) {
        const text = `插播一下，${mark()}号福利马上开始，大家别走开。`;
        await step('insert', async () => {
          await page.fill('插播内容', text);
          await page.click('button', '当前句后立即插播');
          inserts.push({ text, at: Date.now(), beforeKill: false });
        });
        nextInsert = Date.now() + P.insertS * 1000;
      } else if (now >= nextComment) {
        const m = mark();
        const user = `观众${m}`;
        const text = `这个杯子多少钱呀${m}`;
        await step('comment', async () => {
          await anchor.eval(`(addRow([[${JSON.stringify(user)}, 'name'], [${JSON.stringify(text)}, 'text']]), true)`);
          comments.push({ user, text, at: Date.now(), beforeKill: false });
        });
        nextComment = Date.now() + jitter();
      } else if (now >= nextSample) {
        await step('sample', sample);
        while (nextSample <= Date.now()) nextSample += P.sampleS * 1000;
      } else await sleep(200);
    }
    if (resumeAt) {
      await step('resume', async () => {
        await page.click('button', '继续播报');
        await page.ready('button', '暂停播报');
      });
      boundaries[boundaries.length - 1]![1] = Date.now() + 2000;
      pauses[pauses.length - 1]![1] = Date.now();
    }

    // ---- the end: the last comments' outcomes, then stop through the console ----
    const liveFor = (Date.now() - liveFrom) / 1000;
    const judgedComments = () => comments.filter((c) => !c.beforeKill);
    const settleEnd = Date.now() + settleMs;
    const settled = () => judgedComments().every((c) => live.outcomes.has(c.user)) && inserts.every((x) => x.beforeKill || live.spoken.has(x.text));
    while (!settled() && Date.now() < settleEnd) {
      output.scan();
      judge();
      await sleep(1000);
    }
    output.scan();
    judge();
    await step('sample', sample);
    await step('the alerts at the end', async () => {
      alertsSeen.push(...(await alerts()));
    });
    await step('stop', async () => {
      await page.click('button', '关闭直播');
      await page.click('button', '确认关闭');
      await until(async () => (await current()).state === 'idle', 'idle');
    });
    live.close();

    const missing = judgedComments().filter((c) => !live.outcomes.has(c.user));
    for (const c of missing) fail(`the comment "${c.text}" of ${c.user} (posted at ${Math.round((c.at - liveFrom) / 1000)} s) got no outcome`);
    const apart = comments.filter((c) => c.beforeKill);
    const outcomeCount = new Map<string, number>();
    for (const c of comments) {
      const o = live.outcomes.get(c.user);
      const k = o ? o.status : 'none';
      outcomeCount.set(k, (outcomeCount.get(k) ?? 0) + 1);
    }

    // Memory growth per process, after the warm-up.
    const labels = [...new Set(samples.flatMap((s) => Object.keys(s.procs)))];
    const growth: { label: string; slope: number | null; first: number; last: number; max: number }[] = [];
    for (const label of labels) {
      const pts = samples
        .filter((s) => s.procs[label] && s.t >= P.warmupS)
        .map((s) => ({ key: `${s.procs[label]!.pid}/${s.epoch}`, t: s.t, y: s.procs[label]!.own }));
      const all = samples.filter((s) => s.procs[label]).map((s) => s.procs[label]!.own);
      const slope = pooledSlope(pts);
      growth.push({ label, slope, first: all[0] ?? 0, last: all[all.length - 1] ?? 0, max: Math.max(...all) });
      if (slope !== null && slope > P.growthMiBH) fail(`${label}: memory grew ${slope.toFixed(1)} MiB an hour after the warm-up (bound ${P.growthMiBH})`);
    }

    // ---- the report ----
    mkdirSync(outDir, { recursive: true });
    const kills = killsAt.map((k) => (k - liveFrom) / 1000);
    const pausesS = pauses.map(([a, b]) => [(a - liveFrom) / 1000, (Math.min(b, Date.now()) - liveFrom) / 1000] as [number, number]);
    writeFileSync(join(outDir, 'soak-memory.svg'), plot(samples, kills, pausesS));
    writeFileSync(join(outDir, 'soak-samples.json'), JSON.stringify({ params: P, kills, pauses: pausesS, samples, comments: comments.map((c) => ({ ...c, outcome: live.outcomes.get(c.user) ?? null, spoken: live.spoken.has(live.outcomes.get(c.user)?.reply ?? '') })), unmatched: unmatchedSeen }, null, 1));
    const head = ['min', ...labels.map((l) => `${l}: RSS / less files (MiB) / CPU % / files`), 'gaps exact / longer / wrong', 'answers', 'comments with outcome', 'inserts spoken', 'page alerts'];
    const lines = [`| ${head.join(' | ')} |`, `|${head.map(() => '---:').join('|')}|`];
    for (const s of samples) {
      const cells = labels.map((l) => {
        const x = s.procs[l];
        return x ? `${x.rss.toFixed(0)} / ${x.own.toFixed(1)} / ${x.cpu.toFixed(1)} / ${x.fds}` : '–';
      });
      lines.push(`| ${(s.t / 60).toFixed(1)} | ${cells.join(' | ')} | ${s.gapsExact} / ${s.gapsLonger} / ${s.gapFaults} | ${s.answers} | ${s.outcomes} / ${s.comments} | ${s.insertsSpoken} / ${s.inserts} | ${s.alerts} |`);
    }
    const summary = [
      '| name | value |',
      '|---|---|',
      `| live | ${(liveFor / 60).toFixed(1)} min; ${kills.length} kills, ${pauses.length} pauses |`,
      `| periods | ${JSON.stringify(P)} |`,
      `| output | ${(output.pos / 1048576).toFixed(1)} MiB in the last file, ${output.restarts} restarts of the file, ${output.clips.length} clips in it, ${output.mismatched} frames whose channels differ |`,
      `| silences between clips | ${gapsExact} exactly ${P.gapMs} ms, ${gapsLonger} longer with no clip waiting, ${gapFaults} wrong; ${gapsSkipped} across a pause, a kill or unmatched; longest judged ${(longest / 48).toFixed(0)} ms; ${unmatched} clips not matched to a start |`,
      `| comments | ${comments.length} posted, ${comments.length - apart.length} judged, ${missing.length} without an outcome; ${apart.length} in the minute before a kill (${apart.filter((c) => live.outcomes.has(c.user)).length} of them with an outcome); outcomes ${[...outcomeCount].map(([k, n]) => `${k} ${n}`).join(', ')} |`,
      `| answers spoken | ${samples[samples.length - 1]?.answers ?? 0} |`,
      `| inserts | ${inserts.length} posted, ${inserts.filter((x) => live.spoken.has(x.text)).length} spoken; ${inserts.filter((x) => x.beforeKill).length} of them in the minute before a kill (${inserts.filter((x) => x.beforeKill && live.spoken.has(x.text)).length} spoken) |`,
      `| alerts seen in the bell | ${[...new Set(alertsSeen)].map((c) => `${c} ×${alertsSeen.filter((a) => a === c).length}`).join(', ') || 'none'} |`,
      ...growth.map((g) => `| memory less file pages: ${g.label} | ${g.first.toFixed(1)} → ${g.last.toFixed(1)} MiB (max ${g.max.toFixed(1)}), slope after ${P.warmupS} s ${g.slope === null ? 'n/a' : `${g.slope.toFixed(1)} MiB/h`} (bound ${P.growthMiBH}) |`),
      `| plot | ${join(outDir, 'soak-memory.svg')} |`,
      `| load | ${readFileSync('/proc/loadavg', 'utf8').trim()} |`,
    ];
    console.log(['', ...lines, '', ...summary, ''].join('\n'));
    if (failures.length) throw new Error(`the soak failed ${failures.length} times:\n${failures.join('\n')}`);
  });
});
