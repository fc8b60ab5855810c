// The Douyin consoles out of sight, where the operator leaves them: the real `quillon` of the plain
// build (QUILLON_DESKTOP_BIN) with its server, under a window manager (openbox, on the test's own
// X server: scripts/with-openbox.sh; without one an X server has no minimised windows and no
// desktops), on fixture consoles whose own code adds their rows on a chain of timers (and, in the
// anchor dashboard, draws a second list in animation frames). One run holds every case at once:
//   - the anchor dashboard's window minimised;
//   - the embedded Buyin view hidden behind another page of the UI (buyin_embed_hide);
//   - the Buyin window covered by window main, then on another desktop (half of the time out of
//     sight each);
// the minimised and hidden views for more than five minutes, the time after which the engine
// throttles a hidden page's chain of timers to one wake-up a minute. The rows reach the server at the pace the pages add them: the
// server's comment feed and capture list are read every few seconds, and each row carries the
// time its page added it. The program never shows, restores or moves a console window: the
// minimised window is still minimised at the end, the Buyin window still where it was put.
// Figures (rows added and relayed per minute, in sight and out of sight) are printed.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeCloud, FakeModel, FakeSpeech } from '../harness/fakes';
import type { PageDriver } from '../whole/cdp';
import { Program } from '../whole/program';
import { cpuSeconds, descendantsOf } from '../whole/processes';
import { sleep, until } from '../whole/wait';
import { SightConsoles } from './consoles';

// The pages' own pace: a row every paceMs, each page from its load on.
const paceMs = Number(process.env.QUILLON_SIGHT_PACE_MS ?? 2000);
// In sight before, out of sight after (the engine's stronger throttling starts at 5 minutes).
const inSightMs = Number(process.env.QUILLON_SIGHT_IN_S ?? 45) * 1000;
const outOfSightMs = Number(process.env.QUILLON_SIGHT_OUT_S ?? 340) * 1000;
// The last stretch out of sight, where the figures after five minutes are read.
const lateMs = 30_000;
// How often the server's lists are read (the server keeps the newest 30 comments and 60 captures
// for these routes: at the pages' pace a few seconds' worth).
const sampleMs = 4000;
const shots = process.env.QUILLON_WHOLE_SHOTS ?? join(process.cwd(), '..', 'build', 'whole-shots');

// A row of a case: added by its page at `added`, first seen at the server at `relayed`.
interface Row {
  added: number;
  relayed: number;
}

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new SightConsoles(paceMs);
let program: Program;
let page: PageDriver;
// Rows by case, by their key.
const rows: Record<string, Map<string, Row>> = { 'anchor: timers': new Map(), 'anchor: animation frames': new Map(), 'embedded Buyin': new Map(), 'Buyin window': new Map() };
const figures: string[] = [];

const x = (...args: string[]) => execFileSync(args[0]!, args.slice(1), { encoding: 'utf8' }).trim();
// The program's top-level window with that title (by its pid too), once it is on the screen: a
// window asked for a moment ago may not be mapped yet, and xdotool finds none (its status 1, and
// no output) until it is.
const windowOf = (title: string) =>
  until(() => {
    try {
      return x('xdotool', 'search', '--onlyvisible', '--all', '--pid', String(program.pid), '--name', title).split('\n')[0] || undefined;
    } catch (err) {
      if ((err as { status?: number; stdout?: string }).status === 1 && !(err as { stdout?: string }).stdout) return undefined;
      throw err;
    }
  }, `the window "${title}"`);
const iconic = (id: string) => x('xprop', '-id', id, 'WM_STATE').includes('Iconic');
const desktopOf = (id: string) => Number(/= (\d+)/.exec(x('xprop', '-id', id, '_NET_WM_DESKTOP'))?.[1] ?? -1);
const where = (id: string) => x('xdotool', 'getwindowgeometry', id).split('\n')[1]!.trim();
const rootShot = (name: string) => {
  mkdirSync(shots, { recursive: true });
  x('import', '-window', 'root', join(shots, `${name}.png`));
};

// What the server has received so far, each new row noted with the time it was first seen.
async function sample() {
  const now = Date.now();
  const status = await program.api<{ recent: { user: string; text: string }[] }>('GET', '/api/anchor/status');
  for (const c of status.json.recent) {
    const m = /^(计时|动画)评论 (\d+) @(\d+)$/.exec(c.text);
    if (!m) continue;
    const map = rows[m[1] === '计时' ? 'anchor: timers' : 'anchor: animation frames']!;
    if (!map.has(m[2]!)) map.set(m[2]!, { added: Number(m[3]), relayed: now });
  }
  const captures = await program.api<{ url: string }[]>('GET', '/api/buyin/captures');
  for (const c of captures.json) {
    const q = new URL(c.url, 'http://x').searchParams;
    if (!q.has('view')) continue;
    const map = rows[q.get('view') === '1' ? 'embedded Buyin' : 'Buyin window']!;
    if (!map.has(q.get('n')!)) map.set(q.get('n')!, { added: Number(q.get('at')), relayed: now });
  }
}

// Samples until the time `end`.
async function sampleUntil(end: number) {
  while (Date.now() < end) {
    await sample();
    await sleep(Math.min(sampleMs, Math.max(0, end - Date.now())));
  }
  await sample();
}

// The case's rows added by its page in [from, to), and how many of them reached the server, per
// minute; the longest any of them took to get there.
function pace(name: string, from: number, to: number) {
  const all = [...rows[name]!.values()].filter((r) => r.added >= from && r.added < to);
  const minutes = (to - from) / 60_000;
  return {
    expected: (to - from) / paceMs / minutes,
    relayed: all.length / minutes,
    late: Math.max(0, ...all.map((r) => r.relayed - r.added)),
  };
}

function report(what: string, name: string, from: number, to: number) {
  const p = pace(name, from, to);
  figures.push(`| ${name} | ${what} | ${p.expected.toFixed(1)} | ${p.relayed.toFixed(1)} | ${(p.late / 1000).toFixed(1)} |`);
  return p;
}

beforeAll(async () => {
  await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start()]);
  program = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs: 80 });
  program.start();
});

afterAll(async () => {
  const cpu = program ? [program.pid, ...descendantsOf(program.pid)].reduce((n, pid) => n + cpuSeconds(pid), 0) : 0;
  console.log(['| case | stretch | rows added / min | rows relayed / min | slowest relay (s) |', '|---|---|---:|---:|---:|', ...figures].join('\n'));
  console.log(`[sight] CPU of the program and its processes: ${cpu.toFixed(1)} s`);
  program?.page?.close();
  program?.kill();
  await Promise.all([cloud.stop(), model.stop(), speech.stop(), consoles.stop()]);
  program?.remove();
});

describe('the consoles out of sight', () => {
  it('keep reading at their pace: minimised, hidden in window main, covered and on another desktop', { timeout: inSightMs + outOfSightMs + 180_000 }, async () => {
    expect(x('wmctrl', '-m')).toContain('Openbox');
    x('wmctrl', '-n', '2');
    page = await program.attach(1);
    await page.waitFor(`typeof window.__QUILLON__ === 'object'`, 'the bridge');
    await until(async () => (await program.connection().catch(() => null))?.port, 'the server', 60_000);
    const invoke = (command: string, args: unknown = {}) => page.eval(`window.__QUILLON__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(() => 'ok')`);
    // The embedded view first (the first cart page the fixture serves), then the Buyin window.
    expect(await invoke('buyin_embed', { x: 200, y: 120, w: 640, h: 420 })).toBe('ok');
    await until(() => consoles.asked.some((a) => a.view === 1), 'the embedded view asking');
    expect(await invoke('open_buyin', { port: 1, token: 't' })).toBe('ok');
    await until(() => consoles.asked.some((a) => a.view === 2), 'the Buyin window asking');
    expect(await invoke('open_anchor')).toBe('ok');
    const anchor = await windowOf('抖音直播中控台');
    const buyinWin = await windowOf('巨量百应');
    const main = program.window();
    expect(new Set([anchor, buyinWin, main]).size).toBe(3);
    await until(async () => (await sample(), rows['anchor: timers']!.size > 0 && rows['Buyin window']!.size > 0 && rows['embedded Buyin']!.size > 0), 'rows at the server', 60_000);

    // In sight.
    const seen = Date.now();
    await sampleUntil(seen + inSightMs);
    rootShot('sight-1-in-sight');

    // Out of sight, as the operator leaves them: the anchor window minimised, the embedded view
    // behind another page of the UI, window main over the Buyin window.
    const hidden = Date.now();
    expect(await invoke('buyin_embed_hide')).toBe('ok');
    x('xdotool', 'windowminimize', anchor);
    await until(() => iconic(anchor), 'the anchor window minimised');
    const [bx, by] = where(buyinWin).replace('Position: ', '').split(/[, ]/).map(Number);
    x('xdotool', 'windowmove', main, String(bx), String(by));
    x('xdotool', 'windowactivate', '--sync', main);
    rootShot('sight-2-covered');
    await sampleUntil(hidden + outOfSightMs / 2);
    // Halfway: the Buyin window to the second desktop.
    const moved = Date.now();
    x('wmctrl', '-i', '-r', buyinWin, '-t', '1');
    await until(() => desktopOf(buyinWin) === 1, 'the Buyin window on desktop 2');
    const placed = where(buyinWin);
    await sampleUntil(hidden + outOfSightMs);
    rootShot('sight-3-out-of-sight');
    const end = hidden + outOfSightMs - 2 * paceMs - 5000; // the last rows had time to be relayed

    const late = end - lateMs;
    // Every figure first (they are printed whatever fails), then what they must be.
    const checks: { name: string; p: ReturnType<typeof pace>; timely: boolean }[] = [];
    for (const name of ['anchor: timers', 'anchor: animation frames', 'embedded Buyin']) {
      checks.push({ name, p: report('in sight', name, seen, hidden), timely: true });
      checks.push({ name, p: report('first minute out of sight', name, hidden + 5000, Math.min(hidden + 65_000, end)), timely: true });
      checks.push({ name, p: report(`out of sight after ${((late - hidden) / 60_000).toFixed(1)} min`, name, late, end), timely: true });
    }
    const win = 'Buyin window';
    checks.push({ name: win, p: report('in sight', win, seen, hidden), timely: false });
    checks.push({ name: win, p: report('covered by window main', win, hidden + 5000, moved), timely: false });
    checks.push({ name: win, p: report('on another desktop', win, moved + 5000, end), timely: false });
    for (const { name, p, timely } of checks) {
      expect(p.relayed, `${name}: rows per minute`).toBeGreaterThan(p.expected * 0.8);
      if (timely) expect(p.late, `${name}: the slowest relay (ms)`).toBeLessThan(sampleMs + 3000 + 10_000);
    }
    // The program left the windows where the operator put them.
    expect(iconic(anchor)).toBe(true);
    expect(desktopOf(buyinWin)).toBe(1);
    expect(where(buyinWin)).toBe(placed);
  });
});
