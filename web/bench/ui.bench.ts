// The web UI's figures: what the first page loads (JavaScript and CSS, gzip), the time from
// navigation to the home frame painted with the server's data in Chromium, and the live store
// under an event storm through a real WebSocket (100 events a second for 60 s by default:
// QUILLON_BENCH_STORM_S, QUILLON_BENCH_STORM_RATE, QUILLON_BENCH_NAV_RUNS; QUILLON_BENCH_HEAP_EVERY_S
// sets how often the heap is measured during the storm, 0 for only at its start and end). It prints a table;
// it asserts nothing about speed.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { WebSocketServer, type WebSocket } from 'ws';
import { afterAll, describe, it } from 'vitest';
import { cloudPassword, cloudPhone, e2eDist, FakeBridge, launchBrowser, serveUI, World } from '../../e2e/harness/harness';

const stormSeconds = Number(process.env.QUILLON_BENCH_STORM_S ?? 60);
const stormRate = Number(process.env.QUILLON_BENCH_STORM_RATE ?? 100);
const navRuns = Number(process.env.QUILLON_BENCH_NAV_RUNS ?? 10);
const heapEverySeconds = Number(process.env.QUILLON_BENCH_HEAP_EVERY_S ?? 5);

const rows: [string, string, string, string][] = [];
const row = (name: string, value: string | number, unit: string, how: string) => rows.push([name, String(value), unit, how]);
const kb = (n: number) => (n / 1024).toFixed(1);
const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};

afterAll(() => {
  console.log(`\n[bench] ${new Date().toISOString()}, ${cpus().length} cores of "${cpus()[0]?.model}", load ${loadavg()[0].toFixed(1)}`);
  console.log('| name | value | unit | how measured |\n|---|---:|---|---|');
  for (const r of rows) console.log(`| ${r.join(' | ')} |`);
});

describe('web UI figures', () => {
  it('what the first page loads', () => {
    const dist = e2eDist();
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    const first = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
    let js = 0,
      css = 0,
      jsRaw = 0,
      cssRaw = 0;
    for (const f of first) {
      const bytes = readFileSync(join(dist, f));
      const gz = gzipSync(bytes, { level: 9 }).length;
      if (f.endsWith('.js')) {
        js += gz;
        jsRaw += bytes.length;
      } else {
        css += gz;
        cssRaw += bytes.length;
      }
    }
    const later = readdirSync(join(dist, 'assets')).filter((f) => !first.includes(`assets/${f}`));
    const laterGz = later.reduce((n, f) => n + gzipSync(readFileSync(join(dist, 'assets', f)), { level: 9 }).length, 0);
    const allRaw = readdirSync(join(dist, 'assets')).reduce((n, f) => n + statSync(join(dist, 'assets', f)).size, 0);
    row('first load: JavaScript, gzip', kb(js), 'KiB', `gzip -9 of ${first.filter((f) => f.endsWith('.js')).join(', ')} (${kb(jsRaw)} KiB minified)`);
    row('first load: CSS, gzip', kb(css), 'KiB', `gzip -9 (${kb(cssRaw)} KiB minified)`);
    row('first load: total, gzip', kb(js + css), 'KiB', 'index.html\'s module script, preloads and style sheet');
    row('later chunks (the pages), gzip', kb(laterGz), 'KiB', `${later.length} files loaded on first use; all assets ${kb(allRaw)} KiB minified`);
  });

  it('navigation to the home frame painted with the server\'s data', async () => {
    const world = await World.create();
    try {
      await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
      // The moment the live pill reads the server's state and the balance is shown, at the next
      // frame after it (painted).
      await world.browser.context.addInitScript(() => {
        const w = window as unknown as { __qnFrameAt?: number };
        const check = () => {
          if (w.__qnFrameAt !== undefined) return;
          const pill = document.querySelector('[data-testid="live-pill"]');
          const credit = document.querySelector('[data-testid="credit-pill"]');
          const home = document.querySelector('[data-page="HomePage"]');
          if (pill?.textContent === '未开播' && credit && home) {
            w.__qnFrameAt = -1;
            requestAnimationFrame(() => requestAnimationFrame(() => (w.__qnFrameAt = performance.now())));
          }
        };
        new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true });
      });
      const frames: number[] = [];
      const fcps: number[] = [];
      for (let i = 0; i < navRuns + 1; i++) {
        await world.page.goto('about:blank');
        await world.page.goto(world.ui.url + '#/');
        await world.page.waitForFunction(() => ((window as unknown as { __qnFrameAt?: number }).__qnFrameAt ?? -1) > 0, null, {
          timeout: 30_000,
        });
        const t = await world.page.evaluate(() => ({
          frame: (window as unknown as { __qnFrameAt: number }).__qnFrameAt,
          fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
        }));
        if (i === 0) continue; // the first load fills the browser's cache
        frames.push(t.frame);
        fcps.push(t.fcp);
      }
      row(
        'navigation → home frame with data: median',
        median(frames).toFixed(0),
        'ms',
        `Chromium ${world.browser.context.browser()?.version() ?? ''} headless, 1280×820, n=${frames.length}, min ${Math.min(...frames).toFixed(0)}, max ${Math.max(...frames).toFixed(0)}; navigation start → the live pill "未开播" and the credit pill drawn (two frames after)`,
      );
      row('navigation → first contentful paint: median', median(fcps).toFixed(0), 'ms', 'the loading view');
    } finally {
      await world.close();
    }
  });

  it('the live store under an event storm', async () => {
    // A stand-in server: the few routes the frame reads, and a WebSocket that sends the storm.
    let sockets = 0;
    const http = createServer((req, res) => {
      const url = new URL(req.url ?? '/', 'http://x');
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
      if (req.method === 'OPTIONS') return res.writeHead(204).end();
      const answers: Record<string, unknown> = {
        '/api/home/status': { required: false, logged_in: true, oem: 'live', phone: cloudPhone },
        '/api/home/account': { logged_in: true, username: 'shop', display_name: '', email: '', quota: 50000, used_quota: 1, request_count: 1 },
        '/api/live/current': {
          state: 'running',
          roomId: 'room1',
          sessionId: 's1',
          productId: 'p1',
          hostId: 'r1',
          paused: false,
          startedAt: Date.now(),
          sentences: 0,
          health: { level: 'ok', code: 'ok', message: '', since: 0 },
        },
        '/api/anchor/status': { panelFound: true, windowOpen: true, loggedIn: true, total: 0, autoReply: true, capture: true, replyEverySec: 30, recent: [] },
      };
      const a = answers[url.pathname];
      res.writeHead(a ? 200 : 404, { 'Content-Type': 'application/json' }).end(JSON.stringify(a ?? { error: 'not found' }));
    });
    const wss = new WebSocketServer({ server: http, path: '/ws' });
    const clients = new Set<WebSocket>();
    wss.on('connection', (ws) => {
      sockets++;
      clients.add(ws);
      ws.on('close', () => clients.delete(ws));
    });
    await new Promise<void>((r) => http.listen(0, '127.0.0.1', r));
    const port = (http.address() as AddressInfo).port;

    const ui = await serveUI();
    const browser = await launchBrowser();
    try {
      const bridge = new FakeBridge({ get_connection: () => ({ port, token: 'bench' }) });
      await bridge.install(browser.context);
      const page = browser.context.pages()[0] ?? (await browser.context.newPage());
      await page.addInitScript(() => {
        const w = window as unknown as { __qnLong: number[] };
        w.__qnLong = [];
        new PerformanceObserver((l) => {
          for (const e of l.getEntries()) w.__qnLong.push(e.duration);
        }).observe({ type: 'longtask', buffered: true });
      });
      await page.goto(ui.url + `#/rooms/room1/live`);
      await page.waitForFunction(() => document.querySelector('[data-testid="live-pill"]')?.textContent === '直播中', null, { timeout: 30_000 });
      const cdp = await browser.context.newCDPSession(page);
      const heap = async () => {
        await cdp.send('HeapProfiler.collectGarbage');
        return (await cdp.send('Runtime.getHeapUsage')).usedSize;
      };
      await page.evaluate(() => ((window as unknown as { __qnLong: number[] }).__qnLong.length = 0));
      const heaps: number[] = [await heap()];

      const send = (type: string, payload: unknown) => {
        const frame = JSON.stringify({ type, payload });
        for (const c of clients) c.send(frame);
      };
      send('state', 'running');
      let n = 0;
      const total = stormSeconds * stormRate;
      const started = Date.now();
      const kinds = ['queue', 'queue', 'queue', 'speaking.sentence', 'queue', 'comment', 'queue', 'log', 'queue', 'live.product'];
      await new Promise<void>((done) => {
        const tick = setInterval(() => {
          const due = Math.min(total, Math.floor(((Date.now() - started) / 1000) * stormRate));
          for (; n < due; n++) {
            const k = kinds[n % kinds.length];
            if (n % 500 === 250) send('error', `第 ${n} 个事件:语音合成失败`);
            else if (n % 1000 === 500) send('health', { level: n % 2000 === 500 ? 'warn' : 'ok', code: 'voice_fallback', message: '', since: Date.now() });
            else if (k === 'queue') send('queue', { type: n % 2 ? 'sentence.end' : 'sentence.start', text: `第 ${n} 句`, queueSize: n % 5 });
            else if (k === 'speaking.sentence') send('speaking.sentence', { type: 'sentence.start', text: `家人们好,这是第 ${n} 句`, queueSize: n % 5 });
            else if (k === 'comment') send('comment', { user: `观众${n % 97}`, text: `<b>多少钱</b> ${n}`, status: 'replied', reply: '三十九块九' });
            else if (k === 'log') send('log', `日志 ${n}`);
            else send('live.product', { roomId: 'room1', productId: `p${n % 3}` });
          }
          if (n >= total) {
            clearInterval(tick);
            done();
          }
        }, 10);
        if (heapEverySeconds > 0) {
          const sample = setInterval(() => {
            if (n >= total) return clearInterval(sample);
            void heap().then((h) => heaps.push(h));
          }, heapEverySeconds * 1000);
        }
      });
      await page.waitForTimeout(1000);
      heaps.push(await heap());
      const stats = await page.evaluate(() => ({
        long: (window as unknown as { __qnLong: number[] }).__qnLong,
        live: (window as unknown as { __qnLiveStats: () => { log: number; errors: number; alerts: number } }).__qnLiveStats(),
      }));
      const seconds = (Date.now() - started) / 1000;
      row('storm: events sent', total, '', `${stormRate}/s for ${stormSeconds} s (${seconds.toFixed(1)} s), through one WebSocket; ${sockets} socket(s) made`);
      row('storm: main-thread tasks over 50 ms', stats.long.length, '', `longtask entries; longest ${stats.long.length ? Math.max(...stats.long).toFixed(0) : 0} ms`);
      row('storm: log lines kept', stats.live.log, 'lines', `errors kept ${stats.live.errors}, alerts ${stats.live.alerts}`);
      const mb = (b: number) => (b / 1024 / 1024).toFixed(2);
      const firstQ = median(heaps.slice(0, Math.max(1, Math.floor(heaps.length / 4))));
      const lastQ = median(heaps.slice(-Math.max(1, Math.floor(heaps.length / 4))));
      row('storm: JS heap after GC, start → end', `${mb(heaps[0])} → ${mb(heaps[heaps.length - 1])}`, 'MiB', `${heapEverySeconds > 0 ? `every ${heapEverySeconds} s` : 'at the start and the end'}; max ${mb(Math.max(...heaps))}; median of the first quarter ${mb(firstQ)}, of the last ${mb(lastQ)}`);
    } finally {
      await browser.close();
      await ui.close();
      wss.close();
      http.closeAllConnections();
      http.close();
    }
  });
});
