// The whole product's figures (npm run bench:whole, under Xvfb; no test runs it): the real
// `quillon` of a build made with -DQUILLON_TEST_KNOBS=ON (QUILLON_DESKTOP_BIN) with its server, the
// outside services faked on 127.0.0.1 as in the whole-product test. Prints one table:
//   - cold start to a working page: a new home each time, from the program's start to the
//     sign-in page painted (the page's own paint timing), and as seen polling through the
//     window's page, with the CPU time the program's whole tree spent until then;
//   - what the first page loads (the files the page fetched from the program, raw and gzip -9);
//   - the cost of the whole process tree, idle on the home page and with a room live on its
//     console: CPU of every process from the scheduler's run time of its threads, RSS and PSS;
//   - click → server event, next paint and the change drawn for the live controls: a real
//     click in the window on 暂停播报, 继续播报, 讲这个 and 当前句后立即插播, timed in the page.
// QUILLON_BENCH_WHOLE_STARTS, QUILLON_BENCH_WHOLE_CLICKS and QUILLON_BENCH_WHOLE_WINDOW_S change
// the number of starts, the clicks per control and the length of a cost window;
// QUILLON_BENCH_WHOLE_CLIP_MS the length of the fake speech's clips (300: with the 80 ms gap a
// sentence every 0.4 s, the fakes' pace; 3000 is a real room's).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { afterAll, describe, it } from 'vitest';
import { chatReply, clipWav, FakeCloud, FakeModel, FakeSpeech, script } from '../harness/fakes';
import { Program, programBinary } from '../whole/program';
import { FixtureConsoles } from '../whole/fixtures';
import { childrenOf, cmdline, comm, cpuSeconds, descendantsOf } from '../whole/processes';
import { Events } from '../whole/events';
import { sleep, until } from '../whole/wait';

const starts = Number(process.env.QUILLON_BENCH_WHOLE_STARTS ?? 5);
const clicks = Number(process.env.QUILLON_BENCH_WHOLE_CLICKS ?? 10);
const windowS = Number(process.env.QUILLON_BENCH_WHOLE_WINDOW_S ?? 10);
const clipMs = Number(process.env.QUILLON_BENCH_WHOLE_CLIP_MS ?? 300);
// Each test's bound follows the knobs (a bound for a hang, not a figure): a start may take a
// minute to its form, a timed click its 20 s bounds.
const startsBoundMs = (starts * 120 + 60) * 1000;
const liveBoundMs = (300 + 4 * windowS + clicks * 4 * 30 + 30) * 1000;

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new FixtureConsoles();
const programs: Program[] = [];
const rows: string[] = [];
const row = (name: string, value: string, unit: string, how: string) => rows.push(`| ${name} | ${value} | ${unit} | ${how} |`);

afterAll(async () => {
  for (const p of programs) {
    p.page?.close();
    p.kill();
  }
  await sleep(500);
  for (const p of programs) p.remove();
  await Promise.all([cloud.stop(), model.stop(), speech.stop(), consoles.stop()]);
  console.log(['| name | value | unit | how measured |', '|---|---:|---|---|', ...rows].join('\n'));
});

// Over the values measured (a figure that could not be taken is NaN).
const median = (all: number[]) => {
  const xs = all.filter(Number.isFinite).sort((a, b) => a - b);
  return xs.length ? xs[Math.floor(xs.length / 2)]! : NaN;
};
const spread = (all: number[]) => {
  const xs = all.filter(Number.isFinite);
  return `n=${xs.length}, min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}`;
};

function fresh(): Program {
  const p = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs: 80 });
  programs.push(p);
  return p;
}

// Every process of the program's tree, with a label.
function tree(root: number): { pid: number; label: string }[] {
  const out: { pid: number; label: string }[] = [{ pid: root, label: 'quillon' }];
  for (const c of childrenOf(root)) {
    if (comm(c) === 'quillon-server') out.push({ pid: c, label: 'quillon-server' });
    else if (cmdline(c).includes('--type=zygote')) {
      out.push({ pid: c, label: 'web engine: zygote' });
      for (const r of childrenOf(c)) out.push({ pid: r, label: 'web engine: renderer' });
    } else if (cmdline(c).includes('--type=renderer')) out.push({ pid: c, label: 'web engine: renderer' });
    else out.push({ pid: c, label: comm(c) });
  }
  return out;
}

// The scheduler's run time of every thread of the process, in ns; NaN for a process that is gone.
function runNs(pid: number): number {
  let total = 0;
  try {
    for (const t of readdirSync(`/proc/${pid}/task`)) {
      try {
        total += Number(readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0] ?? 0);
      } catch {
        // a thread that ended while the list was read
      }
    }
  } catch {
    return NaN;
  }
  return total;
}

// NaN for a process that is gone.
const rssMiB = (pid: number) => {
  try {
    return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
  } catch {
    return NaN;
  }
};
// The proportional set size: each shared page divided among the processes that map it, so the
// tree's sum counts the engine's shared libraries and the zygotes' forked pages once.
const pssMiB = (pid: number) => {
  try {
    return Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0) / 1024;
  } catch {
    return NaN;
  }
};

// A process that ends inside the window (a renderer or helper the engine replaces) has no figure
// for it: it is left out of the window's sums and named.
async function cost(root: number, what: string) {
  const procs = tree(root);
  const before = procs.map((p) => runNs(p.pid));
  const t = performance.now();
  await sleep(windowS * 1000);
  const seconds = (performance.now() - t) / 1000;
  let cpu = 0;
  let rss = 0;
  let pss = 0;
  const pssParts: string[] = [];
  const parts: string[] = [];
  const ended: string[] = [];
  procs.forEach((p, i) => {
    const ns = runNs(p.pid);
    const r = rssMiB(p.pid);
    const q = pssMiB(p.pid);
    if (![before[i]!, ns, r, q].every(Number.isFinite)) {
      ended.push(`${p.label} (${p.pid})`);
      return;
    }
    const c = ((ns - before[i]!) / 1e9 / seconds) * 100;
    cpu += c;
    rss += r;
    pss += q;
    pssParts.push(`${p.label} ${q.toFixed(1)}`);
    parts.push(`${p.label} ${c.toFixed(2)} % / ${r.toFixed(1)} MiB`);
  });
  const left = ended.length ? `; left out, ended inside the window: ${ended.join(', ')}` : '';
  row(`${what}: whole tree CPU`, cpu.toFixed(2), '% of a core', `${windowS} s window: ${parts.join('; ')}${left}`);
  row(`${what}: whole tree RSS`, rss.toFixed(1), 'MiB', `sum of VmRSS, shared pages counted once per process${left}`);
  row(`${what}: whole tree PSS`, pss.toFixed(1), 'MiB', `sum of the proportional set sizes (smaps_rollup), each page counted once: ${pssParts.join('; ')}${left}`);
}

describe('whole product bench', () => {
  it('cold start to a working page', { timeout: startsBoundMs }, async () => {
    await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start()]);
    const chat = () => ({ body: chatReply(script()) });
    cloud.on('POST', '/api/v1/model-gateway/v1/chat/completions', chat);
    // Signed in, speech comes through the maker's gateway (DashScope's fake for a server without
    // an account): both give clips of the bench's length.
    cloud.on('POST', '/api/v1/model-gateway/v1/audio/speech', () => ({ type: 'audio/wav', body: clipWav(clipMs) }));
    speech.clipMs = clipMs;
    const times: number[] = [];
    const painted: number[] = [];
    const navigated: number[] = [];
    const firstByte: number[] = [];
    const cpu: number[] = [];
    const cpuOf: Record<string, number[]> = {};
    for (let i = 0; i < starts; i++) {
      const p = fresh();
      const t0 = performance.now();
      p.start();
      const page = await p.attach(1);
      await page.waitFor(`(() => { const b = H.find('button', '登录'); return b && H.visible(b); })()`, 'the sign-in form', 60_000);
      times.push(performance.now() - t0);
      // What the start cost in CPU time, the program's whole tree (the web engine's processes and
      // the server with it): a figure the machine's load moves far less than the wall clock.
      const spent = new Map<string, number>();
      for (const pid of [p.pid, ...descendantsOf(p.pid)]) {
        const type = /^--type=(.+)$/.exec(cmdline(pid).find((a) => a.startsWith('--type=')) ?? '')?.[1];
        const label = pid === p.pid ? 'quillon' : comm(pid) === 'quillon-server' ? 'server' : (type ?? comm(pid));
        spent.set(label, (spent.get(label) ?? 0) + cpuSeconds(pid) * 1000);
      }
      cpu.push([...spent.values()].reduce((a, x) => a + x, 0));
      for (const [label, ms] of spent) (cpuOf[label] ??= []).push(ms);
      // The same start seen from the page: its navigation's start and the paint of its largest
      // element (the sign-in page's, drawn in one frame with the form), wall clock.
      // (a page that reported no such paint, as after a reload, gives no figure)
      const seen = await page.eval<{ nav: number; lcp: number; html: number }>(`new Promise((resolve) => {
        setTimeout(() => resolve({ nav: performance.timeOrigin, lcp: NaN, html: NaN }), 3000);
        new PerformanceObserver((l) => {
          const es = l.getEntries();
          const html = performance.getEntriesByType('navigation')[0]?.responseStart ?? NaN;
          resolve({ nav: performance.timeOrigin, lcp: performance.timeOrigin + es[es.length - 1].startTime, html });
        }).observe({ type: 'largest-contentful-paint', buffered: true });
      })`);
      const start = performance.timeOrigin + t0;
      navigated.push(seen.nav - start);
      painted.push(seen.lcp - start);
      firstByte.push(seen.html);
      p.page?.close();
      p.kill();
      await until(() => p.copies().length === 0, 'the program gone');
      await sleep(300);
    }
    row('cold start → sign-in page painted: median', median(painted).toFixed(0), 'ms', `new home each time, program start → the paint of the sign-in page's largest element (the page's Largest Contentful Paint, wall clock); ${spread(painted)}`);
    row("cold start → the page's navigation: median", median(navigated).toFixed(0), 'ms', `program start → the window's page starts loading (its performance.timeOrigin); ${spread(navigated)}`);
    row('cold start: navigation → first byte of index.html: median', median(firstByte).toFixed(0), 'ms', `the page's navigation timing (responseStart): the program's scheme handler answers on its UI thread; ${spread(firstByte)}`);
    row(
      'cold start: CPU time of the tree to the sign-in form: median',
      median(cpu).toFixed(0),
      'ms',
      `utime + stime of the program and every process under it, read once the form is seen; ${spread(cpu)}; medians: ${Object.entries(cpuOf)
        .map(([label, xs]) => `${label} ${median(xs).toFixed(0)}`)
        .join(', ')}`,
    );
    row('cold start → sign-in form drawn, old way: median', median(times).toFixed(0), 'ms', `program start → the form's 登录 button seen over the debugging port, polled every 100 ms; ${spread(times)}`);
  });

  it('first page, idle and live cost, click → server event', { timeout: liveBoundMs }, async () => {
    const p = fresh();
    p.start();
    let page = await p.attach(1);
    // The first page's files: index.html and what it names, as the program embeds them.
    const dist = join(dirname(programBinary()), 'web-dist');
    const index = readFileSync(join(dist, 'index.html'), 'utf8');
    const files = ['index.html', ...[...index.matchAll(/(?:src|href)="\/?([^"]+\.(?:js|css))"/g)].map((m) => m[1]!)];
    let raw = 0;
    let gz = 0;
    for (const f of files) {
      raw += statSync(join(dist, f)).size;
      gz += gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
    }
    row('first page (sign-in) load', (gz / 1024).toFixed(1), 'KiB gzip', `${files.length} files: index.html and the scripts and styles it names, ${(raw / 1024).toFixed(1)} KiB raw`);

    await page.waitFor(`(() => { const b = H.find('button', '登录'); return b && H.visible(b); })()`, 'the sign-in form');
    page = await p.signIn(page, (next) => next.shown('HomePage'));
    await sleep(3000);
    await cost(p.pid, 'idle, home page');

    // A room, made through the API, live on the console.
    const prod = await p.api<{ id: string }>('POST', '/api/products', { title: '保温杯', sellingPoints: '保温', price: '39.9' });
    const prod2 = await p.api<{ id: string }>('POST', '/api/products', { title: '帆布包', sellingPoints: '能装', price: '59' });
    const host = await p.api<{ id: string }>('POST', '/api/rules', { name: '小美', template: '', enabled: true, voice: '' });
    const room = await p.api<{ id: string }>('POST', '/api/rooms', { name: '晚场', loopMode: 'sequence', hostIds: [host.json.id] });
    await p.api('PUT', `/api/rooms/${room.json.id}/products`, [
      { productId: prod.json.id, isFocus: false },
      { productId: prod2.json.id, isFocus: false },
    ]);
    await p.api('POST', `/api/rooms/${room.json.id}/scripts/generate`);
    await until(async () => {
      const s = (await p.api<{ lines: unknown[] }[]>('GET', `/api/rooms/${room.json.id}/scripts`)).json;
      return s.length === 2 && s.every((x) => x.lines.length > 0);
    }, 'the scripts');
    const devices = (await p.api<{ id: string }[]>('GET', '/api/audio/devices')).json;
    const started = await p.api('POST', `/api/rooms/${room.json.id}/start`, { output: 'phone', deviceId: devices[0]!.id });
    if (started.status !== 200) throw new Error(`start: ${JSON.stringify(started.json)}`);
    await page.go(`#/rooms/${room.json.id}/live`);
    await page.waitFor(`document.body.innerText.includes('● LIVE')`, 'the console');
    await sleep(3000);
    await cost(p.pid, 'live, console open');
    // The same console with the room paused (through the API, as another operator's click would).
    await p.api('POST', '/api/live/pause');
    await page.waitFor(`document.body.innerText.includes('已暂停播报')`, 'paused');
    await sleep(3000);
    await cost(p.pid, 'paused, console open');
    await p.api('POST', '/api/live/resume');
    await page.waitFor(`document.body.innerText.includes('暂停播报') && !document.body.innerText.includes('已暂停播报')`, 'resumed');
    await sleep(3000);
    // Where the page's main thread spends its time live (the engine's own counters).
    await page.cdp.send('Performance.enable');
    const metrics = async () =>
      Object.fromEntries((await page.cdp.send<{ metrics: { name: string; value: number }[] }>('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const m0 = await metrics();
    await sleep(windowS * 1000);
    const m1 = await metrics();
    const per = (k: string, scale = 1) => (((m1[k] ?? 0) - (m0[k] ?? 0)) * scale) / ((m1.Timestamp! - m0.Timestamp!) || 1);
    row(
      "live, console open: the page's main thread",
      (per('TaskDuration', 1000) / 10).toFixed(2),
      '% of a core',
      `${windowS} s, per second: script ${per('ScriptDuration', 1000).toFixed(1)} ms, style ${per('RecalcStyleDuration', 1000).toFixed(1)} ms (${per('RecalcStyleCount').toFixed(1)}×), layout ${per('LayoutDuration', 1000).toFixed(1)} ms (${per('LayoutCount').toFixed(1)}×), tasks in all ${per('TaskDuration', 1000).toFixed(1)} ms`,
    );

    // Each click is timed in the page, on the page's own clock: from the click event's own time
    // stamp (the moment the engine took the button's release) to the server's event arriving on a
    // WebSocket the bench opens in the page (taken in its message handler), to the next paint
    // after the click (the engine's Event Timing; entries under 16 ms are not reported and count
    // as 16), and to the change drawn (the page's DOM shows the server's answer; the second
    // animation frame after it, which the engine starts only once the frame with the change was
    // handed on). The old figure stays beside it, all on the bench's clock: from the bench sending
    // the click over the debugging port (a mouse move, press and release, each acknowledged) to the
    // event seen by polling every 100 ms on the bench's own WebSocket.
    const c = await p.connection();
    await page.eval(`new Promise((resolve, reject) => {
      const b = (window.__qnBench = { click: 0, paint: null, drawn: 0, watch: null, events: [], ws: null });
      const ws = (b.ws = new WebSocket(${JSON.stringify(`ws://127.0.0.1:${c.port}/ws?token=${c.token}`)}));
      ws.onmessage = (m) => {
        const at = performance.timeOrigin + performance.now();
        const e = JSON.parse(m.data);
        b.events.push({ type: e.type, payload: e.payload, at });
        if (b.events.length > 4000) b.events.splice(0, 2000);
      };
      ws.onopen = () => resolve(true);
      ws.onerror = () => reject(new Error('the bench socket in the page did not open'));
      document.addEventListener('click', (e) => { b.click = performance.timeOrigin + e.timeStamp; b.watch?.(); }, true);
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) if (e.name === 'click' && Math.abs(performance.timeOrigin + e.startTime - b.click) < 1) b.paint = e.duration;
      }).observe({ type: 'event', durationThreshold: 16 });
      b.arm = (cond) => {
        b.click = 0; b.paint = null; b.drawn = 0;
        const done = new Function('return (' + cond + ')');
        const mo = new MutationObserver(() => b.watch?.());
        b.watch = () => {
          if (!b.click || !done()) return;
          b.watch = null;
          mo.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => { b.drawn = performance.timeOrigin + performance.now(); }));
        };
        mo.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      };
    })`);
    // The requests the page sends during the clicks, and the CORS pre-flights among them.
    let requests = 0;
    let preflights = 0;
    await page.cdp.send('Network.enable');
    const offNetwork = page.cdp.on('Network.requestWillBeSent', (m) => {
      const q = m as { request?: { method?: string; url?: string }; type?: string };
      if (!q.request?.url?.startsWith('http://127.0.0.1')) return;
      if (q.type === 'Preflight' || q.request.method === 'OPTIONS') preflights++;
      else requests++;
    });
    const events = new Events();
    await events.open(c.port, c.token);
    type Timing = { event: number; paint: number; drawn: number; sent: number; polled: number };
    // match: a condition on the event e, as JavaScript source, checked in the page and here.
    const timed = async (click: () => Promise<void>, type: string, drawn: string, match = 'true') => {
      const matches = new Function('e', `return (${match})`) as (e: { type: string; payload: Record<string, unknown> }) => boolean;
      await page.eval(`(window.__qnBench.arm(${JSON.stringify(drawn)}), true)`);
      const mark = events.all.length;
      const t0 = performance.now();
      const polled = until(() => events.all.slice(mark).some((e) => e.type === type && matches(e)), type, 20_000).then(
        () => performance.now() - t0,
        () => NaN,
      );
      await click();
      // A button that the page redrew under the pointer between press and release (the loop
      // switched to that product by itself) gets no click: that one is left out.
      const clickAt = await page.waitFor<number>('window.__qnBench.click', 'the click', 3000).catch(() => 0);
      if (!clickAt) {
        missed++;
        await polled;
        return { event: NaN, paint: NaN, drawn: NaN, sent: NaN, polled: NaN };
      }
      // The first matching event after the click (the loop also moves to the next product by
      // itself), in the page: its arrival and the click on the one clock.
      const arrived = await page.waitFor<number>(
        `(() => {
          const b = window.__qnBench;
          const ok = new Function('e', ${JSON.stringify(`return (${match})`)});
          const e = b.events.find((x) => x.at >= b.click && x.type === ${JSON.stringify(type)} && ok(x));
          return e ? e.at : 0;
        })()`,
        `the event "${type}" in the page`,
        20_000,
      );
      // The same event on the bench's socket, for the old figure (the bench's clock alone).
      let e = await events.next(type, mark);
      while (!matches(e)) e = await events.next(type, events.all.indexOf(e) + 1);
      const b = await page.waitFor<{ click: number; paint: number | null; drawn: number }>(
        // the click's Event Timing entry comes once its frame is presented: given 300 ms more
        `(() => { const b = window.__qnBench; return b.drawn && (b.paint !== null || performance.timeOrigin + performance.now() - b.drawn > 300) ? { click: b.click, paint: b.paint, drawn: b.drawn } : null; })()`,
        'the change drawn',
        20_000,
      );
      return { event: arrived - b.click, paint: b.paint ?? 16, drawn: b.drawn - b.click, sent: e.at - (performance.timeOrigin + t0), polled: await polled } as Timing;
    };
    let missed = 0;
    const button = (text: string) => `[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === ${JSON.stringify(text)})`;
    const results: Record<string, Timing[]> = { 暂停播报: [], 继续播报: [], 讲这个: [], 当前句后立即插播: [] };
    for (let i = 0; i < clicks; i++) {
      results['暂停播报']!.push(await timed(() => page.click('button', '暂停播报'), 'state', button('继续播报')));
      await page.ready('button', '继续播报');
      results['继续播报']!.push(await timed(() => page.click('button', '继续播报'), 'state', button('暂停播报')));
      await page.ready('button', '暂停播报');
      const other = i % 2 === 0 ? prod2.json.id : prod.json.id;
      results['讲这个']!.push(
        await timed(
          () => page.click('button', '讲这个', `css:[data-product="${other}"]`),
          'live.product',
          `document.querySelector('[data-product="${other}"].is-current') !== null`,
          `e.payload.productId === ${JSON.stringify(other)}`,
        ),
      );
      const text = `插播第 ${i} 句`;
      await page.fill('插播内容', text);
      results['当前句后立即插播']!.push(
        await timed(
          () => page.click('button', '当前句后立即插播'),
          'speaking.sentence',
          `(document.querySelector('[data-testid=now-speaking]')?.textContent ?? '').includes(${JSON.stringify(text)})`,
          `String(e.payload.text ?? '').includes(${JSON.stringify(text)})`,
        ),
      );
    }
    row('CORS pre-flights during the clicks', String(preflights), '', `of ${requests} requests the page sent to the server (the debugging port's Network domain), clicks about 1 s apart`);
    // Chromium keeps a pre-flight's answer 5 s unless the answer says longer: a user's clicks
    // are further apart than the bench's.
    const [before, sent] = [preflights, requests];
    await sleep(6000);
    await timed(() => page.click('button', '暂停播报'), 'state', button('继续播报'));
    await page.ready('button', '继续播报');
    await sleep(6000);
    await timed(() => page.click('button', '继续播报'), 'state', button('暂停播报'));
    offNetwork();
    row('CORS pre-flights, clicks 6 s apart', String(preflights - before), '', `暂停播报 and 继续播报 each 6 s after the click before: of ${requests - sent} requests`);
    if (missed) row('clicks left out', String(missed), '', 'the button was redrawn under the pointer: no click event');
    const ev = (name: string) => (name === '讲这个' ? 'live.product' : name === '当前句后立即插播' ? "the line's own speaking.sentence" : 'state');
    for (const [name, xs] of Object.entries(results)) {
      const pick = (k: keyof Timing) => xs.map((x) => x[k]);
      row(`click → event: ${name}`, median(pick('event')).toFixed(1), 'ms', `median, ${spread(pick('event'))}; the click's time stamp in the page → the server's "${ev(name)}" on a WebSocket of the bench in the page, both on the page's clock`);
      row(`click → next paint: ${name}`, median(pick('paint')).toFixed(1), 'ms', `median, ${spread(pick('paint'))}; the engine's Event Timing of the click`);
      row(`click → change drawn: ${name}`, median(pick('drawn')).toFixed(1), 'ms', `median, ${spread(pick('drawn'))}; the click's time stamp → the second animation frame after the page shows the answer`);
      row(
        `click → event, old way: ${name}`,
        median(pick('polled')).toFixed(1),
        'ms',
        `median, ${spread(pick('polled'))}; the click sent over the debugging port → the event seen by polling every 100 ms (without the polling: median ${median(pick('sent')).toFixed(1)})`,
      );
    }
    events.close();
    await page.eval('(window.__qnBench.ws.close(), true)');
    await p.api('POST', `/api/rooms/${room.json.id}/stop`);
  });
});
