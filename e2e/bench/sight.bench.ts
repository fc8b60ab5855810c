// The cost of the consoles out of sight (npm run bench:sight, under a window manager: see
// docs/consoles-out-of-sight.md; no test runs it): the real `quillon` of a test build
// (QUILLON_DESKTOP_BIN) with its server, the fixture consoles of the out-of-sight test (rows on a
// chain of timers every 2 s), both console windows and the embedded Buyin view open. Four windows of
// QUILLON_BENCH_SIGHT_WINDOW_S seconds (30): idle with the consoles in sight, idle with both console
// windows minimised and the embedded view hidden, and the same two with a room live. For each: CPU of
// every process of the program's tree (the program, the web engine's processes, the server) from the
// scheduler's run time of its threads, the sum of their RSS and of their PSS.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { afterAll, describe, it } from 'vitest';
import { FakeCloud, FakeModel, FakeSpeech, chatReply, script } from '../harness/fakes';
import { SightConsoles } from '../sight/consoles';
import { Program } from '../whole/program';
import { cmdline, comm, descendantsOf } from '../whole/processes';
import { sleep, until } from '../whole/wait';

const windowS = Number(process.env.QUILLON_BENCH_SIGHT_WINDOW_S ?? 30);
const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new SightConsoles(2000);
let program: Program | undefined;
const rows: string[] = [];

afterAll(async () => {
  program?.page?.close();
  program?.kill();
  await sleep(500);
  program?.remove();
  await Promise.all([cloud.stop(), model.stop(), speech.stop(), consoles.stop()]);
  console.log(['| window | CPU (% of a core) | RSS (MiB) | PSS (MiB) | per process: CPU % / PSS MiB |', '|---|---:|---:|---:|---|', ...rows].join('\n'));
});

const label = (pid: number, root: number) => {
  if (pid === root) return 'quillon';
  if (comm(pid) === 'quillon-server') return 'server';
  const type = /^--type=(.+)$/.exec(cmdline(pid).find((a) => a.startsWith('--type=')) ?? '')?.[1];
  return type ? `engine ${type}` : comm(pid);
};
// The scheduler's run time of every thread of the process, in ns; NaN once it is gone.
const runNs = (pid: number) => {
  try {
    return readdirSync(`/proc/${pid}/task`).reduce((n, t) => {
      try {
        return n + Number(readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0] ?? 0);
      } catch {
        return n;
      }
    }, 0);
  } catch {
    return NaN;
  }
};
const kb = (file: string, re: RegExp) => {
  try {
    return Number(re.exec(readFileSync(file, 'utf8'))?.[1] ?? NaN) / 1024;
  } catch {
    return NaN;
  }
};

async function cost(what: string) {
  const root = program!.pid;
  const procs = [root, ...descendantsOf(root)];
  const before = procs.map(runNs);
  const t = performance.now();
  await sleep(windowS * 1000);
  const s = (performance.now() - t) / 1000;
  let cpu = 0;
  let rss = 0;
  let pss = 0;
  const parts: string[] = [];
  procs.forEach((pid, i) => {
    const c = ((runNs(pid) - before[i]!) / 1e9 / s) * 100;
    const r = kb(`/proc/${pid}/status`, /VmRSS:\s+(\d+) kB/);
    const q = kb(`/proc/${pid}/smaps_rollup`, /^Pss:\s+(\d+) kB/m);
    if (![c, r, q].every(Number.isFinite)) return;
    cpu += c;
    rss += r;
    pss += q;
    parts.push(`${label(pid, root)} ${c.toFixed(1)} / ${q.toFixed(0)}`);
  });
  rows.push(`| ${what} | ${cpu.toFixed(1)} | ${rss.toFixed(0)} | ${pss.toFixed(0)} | ${parts.join('; ')} |`);
}

const x = (...args: string[]) => execFileSync(args[0]!, args.slice(1), { encoding: 'utf8' }).trim();

describe('the consoles out of sight: cost', () => {
  it('idle and live, in sight and minimised', { timeout: 8 * windowS * 1000 + 300_000 }, async () => {
    await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start()]);
    model.on('POST', '/v1/chat/completions', () => ({ body: chatReply(script()) }));
    const p = (program = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs: 80 }));
    p.start();
    const page = await p.attach(1);
    await until(async () => (await p.connection().catch(() => null))?.port, 'the server', 60_000);
    const invoke = (command: string, args: unknown = {}) => page.eval(`window.__QUILLON__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(() => 'ok')`);
    await invoke('buyin_embed', { x: 200, y: 120, w: 640, h: 420 });
    await until(() => consoles.asked.some((a) => a.view === 1), 'the embedded view asking');
    await invoke('open_buyin', { port: 1, token: 't' });
    await invoke('open_anchor');
    await until(() => consoles.asked.some((a) => a.view === 2), 'the Buyin window asking');
    const win = (title: string) => until(() => x('xdotool', 'search', '--onlyvisible', '--all', '--pid', String(p.pid), '--name', title).split('\n')[0], title);
    const anchor = await win('抖音直播中控台');
    const buyin = await win('巨量百应');
    await sleep(5000);
    const minimise = async () => {
      await invoke('buyin_embed_hide');
      for (const id of [anchor, buyin]) x('xdotool', 'windowminimize', id);
      await until(() => [anchor, buyin].every((id) => x('xprop', '-id', id, 'WM_STATE').includes('Iconic')), 'minimised');
      await sleep(3000);
    };
    const restore = async () => {
      for (const id of [anchor, buyin]) x('xdotool', 'windowactivate', id);
      await invoke('buyin_embed', { x: 200, y: 120, w: 640, h: 420 });
      await until(() => [anchor, buyin].every((id) => x('xprop', '-id', id, 'WM_STATE').includes('Normal')), 'restored');
      await sleep(3000);
    };
    await cost('idle, consoles in sight');
    await minimise();
    await cost('idle, console windows minimised, embedded view hidden');
    await restore();

    // A room, made through the API, live.
    const prod = await p.api<{ id: string }>('POST', '/api/products', { title: '保温杯', sellingPoints: '保温', price: '39.9' });
    const host = await p.api<{ id: string }>('POST', '/api/rules', { name: '小美', template: '', enabled: true, voice: '' });
    const room = await p.api<{ id: string }>('POST', '/api/rooms', { name: '晚场', loopMode: 'sequence', hostIds: [host.json.id] });
    await p.api('PUT', `/api/rooms/${room.json.id}/products`, [{ productId: prod.json.id, isFocus: false }]);
    await p.api('POST', `/api/rooms/${room.json.id}/scripts/generate`);
    await until(async () => (await p.api<{ lines: unknown[] }[]>('GET', `/api/rooms/${room.json.id}/scripts`)).json.every((s) => s.lines.length > 0) || undefined, 'the scripts', 60_000);
    const devices = (await p.api<{ id: string }[]>('GET', '/api/audio/devices')).json;
    const started = await p.api('POST', `/api/rooms/${room.json.id}/start`, { output: 'phone', deviceId: devices[0]!.id });
    if (started.status !== 200) throw new Error(`start: ${JSON.stringify(started.json)}`);
    await until(async () => (await p.api<{ state: string }>('GET', '/api/live/current')).json.state === 'running' || undefined, 'live');
    await sleep(3000);
    await cost('live, consoles in sight');
    await minimise();
    await cost('live, console windows minimised, embedded view hidden');
    await p.api('POST', `/api/rooms/${room.json.id}/stop`);
  });
});
