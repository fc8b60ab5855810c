// The live console's benchmark (npm run bench:live): figures printed, nothing asserted.
// 1. Click to server: the time from a click on 暂停播报, 继续播报, 讲这个 and 当前句后立即插播 to
//    the server's matching event on the page's WebSocket, 20 each, in Chromium against the real
//    server with the harness's fakes; beside it the request's own time as the page saw it.
// 2. A console open while the room speaks and a comment arrives every second
//    (QUILLON_BENCH_LIVE_S, default 600 s): the main thread's long tasks and the heap after a
//    forced collection (every QUILLON_BENCH_LIVE_HEAP_S, default 30 s).
import { cpus, loadavg } from 'node:os';
import { afterAll, describe, it } from 'vitest';
import { cloudPassword, cloudPhone, eventually, makeShop, World } from '../../e2e/harness/harness';

const liveSeconds = Number(process.env.QUILLON_BENCH_LIVE_S ?? 600);
const heapEverySeconds = Number(process.env.QUILLON_BENCH_LIVE_HEAP_S ?? 30);
const runs = 20;

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const f1 = (x: number) => x.toFixed(1);

let world: World | undefined;
afterAll(async () => {
  await world?.close();
});

describe('live console benchmark', () => {
  it('click to server and a long console', { timeout: (liveSeconds + 300) * 1000 }, async () => {
    world = await World.create();
    const w = world;
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    await w.server!.kill();
    await w.startServer();
    const shop = await makeShop(w.api);
    const start = await w.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    if (start.status !== 200) throw new Error(start.text);
    await eventually(async () => ((await w.api.call<{ state: string }>('GET', '/api/live/current')).json.state === 'running' ? true : undefined), 'running');

    const { page } = w;
    await page.addInitScript(() => {
      const g = window as unknown as { __qnMsgs: { t: number; data: string }[]; __qnLong: number[] };
      g.__qnMsgs = [];
      g.__qnLong = [];
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(url: string | URL, protocols?: string | string[]) {
          super(url, protocols);
          this.addEventListener('message', (e) => {
            g.__qnMsgs.push({ t: performance.now(), data: String(e.data) });
            if (g.__qnMsgs.length > 2000) g.__qnMsgs.splice(0, 1000);
          });
        }
      } as typeof WebSocket;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) g.__qnLong.push(e.duration);
      }).observe({ type: 'longtask', buffered: true });
    });
    await w.open(`#/rooms/${shop.room}/live`);
    await page.getByText('● LIVE').waitFor({ timeout: 30_000 });

    // One click, timed in the page: to the request's start and answer, and to the first socket
    // frame after the click that matches.
    const timed = async (selector: string, route: string, match: string) =>
      page.evaluate(
        async ({ selector, route, match }) => {
          const g = window as unknown as { __qnMsgs: { t: number; data: string }[] };
          const el = document.querySelector(selector) as HTMLElement | null;
          if (!el) throw new Error(`no ${selector}`);
          performance.clearResourceTimings();
          const t0 = performance.now();
          el.click();
          const deadline = t0 + 30_000;
          for (;;) {
            const m = g.__qnMsgs.find((x) => x.t >= t0 && x.data.includes(match));
            if (m) {
              const r = performance
                .getEntriesByType('resource')
                .filter((e) => e.startTime >= t0 && e.name.includes(route)) as PerformanceResourceTiming[];
              return { event: m.t - t0, toRequest: r[0] ? r[0].startTime - t0 : NaN, request: r[0] ? r[0].duration : NaN };
            }
            if (performance.now() > deadline) throw new Error(`no event "${match}"`);
            await new Promise((res) => setTimeout(res, 1));
          }
        },
        { selector, route, match },
      );

    const results: Record<string, { event: number; toRequest: number; request: number }[]> = {
      暂停播报: [],
      继续播报: [],
      讲这个: [],
      当前句后立即插播: [],
    };
    const byText = (text: string) => `button[data-bench="${text}"]`;
    // The buttons found by their text, marked for the in-page click.
    const mark = async () =>
      page.evaluate(() => {
        for (const b of document.querySelectorAll('button')) {
          const t = b.textContent?.trim() ?? '';
          if (['暂停播报', '继续播报', '讲这个', '当前句后立即插播'].includes(t)) b.setAttribute('data-bench', t);
        }
      });
    for (let i = 0; i < runs; i++) {
      await mark();
      results['暂停播报'].push(await timed(byText('暂停播报'), '/api/live/pause', '"type":"state"'));
      await page.getByRole('button', { name: '继续播报' }).waitFor();
      await mark();
      results['继续播报'].push(await timed(byText('继续播报'), '/api/live/resume', '"type":"state"'));
      await page.getByRole('button', { name: '暂停播报' }).waitFor();
      await mark();
      results['讲这个'].push(await timed(byText('讲这个'), '/api/live/focus', '"type":"live.product"'));
      await page.locator('button[data-bench="讲这个"]').first().waitFor({ state: 'detached' }).catch(() => {});
      const text = `插播第 ${i} 句`;
      await page.getByRole('textbox', { name: '插播内容' }).fill(text);
      await mark();
      results['当前句后立即插播'].push(await timed(byText('当前句后立即插播'), '/api/interaction', text));
    }

    // The long console: the room speaks, a comment every second, the heartbeat every 3 s.
    await page.evaluate(() => ((window as unknown as { __qnLong: number[] }).__qnLong.length = 0));
    const cdp = await w.browser.context.newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1048576;
    };
    const heaps = [await heap()];
    const began = Date.now();
    let comments = 0;
    while (Date.now() - began < liveSeconds * 1000) {
      const s = Math.floor((Date.now() - began) / 1000);
      if (s % 3 === 0) await w.api.call('POST', '/api/anchor/heartbeat', { url: 'https://anchor.douyin.com/anchor/dashboard', panelFound: true });
      await w.api.call('POST', '/api/anchor/comments', { items: [{ kind: comments % 5 === 0 ? 'like' : 'comment', user: `观众${comments % 50}`, text: `第 ${comments} 条:这个怎么卖` }] });
      comments++;
      if (heapEverySeconds > 0 && s > 0 && s % heapEverySeconds === 0) heaps.push(await heap());
      await new Promise((r) => setTimeout(r, 1000 - ((Date.now() - began) % 1000)));
    }
    heaps.push(await heap());
    const long = await page.evaluate(() => (window as unknown as { __qnLong: number[] }).__qnLong.slice());
    const logLines = await page.evaluate(() => (window as unknown as { __qnLiveStats?: () => { log: number } }).__qnLiveStats?.().log ?? -1);

    const rows: string[][] = [];
    for (const [name, xs] of Object.entries(results)) {
      const ev = xs.map((x) => x.event);
      rows.push([
        `click → event: ${name}`,
        f1(median(ev)),
        'ms',
        `n=${xs.length}, min ${f1(Math.min(...ev))}, max ${f1(Math.max(...ev))}; click → request sent ${f1(median(xs.map((x) => x.toRequest)))} ms, request ${f1(median(xs.map((x) => x.request)))} ms (medians)`,
      ]);
    }
    rows.push(['long console: seconds', String(liveSeconds), 's', `${comments} comments posted, one a second`]);
    rows.push(['long console: tasks over 50 ms', String(long.length), '', `longest ${long.length ? f1(Math.max(...long)) : 0} ms`]);
    rows.push(['long console: heap after collection, start → end', `${heaps[0].toFixed(2)} → ${heaps.at(-1)!.toFixed(2)}`, 'MiB', `max ${Math.max(...heaps).toFixed(2)}, ${heaps.length} samples; log lines ${logLines}`]);
    console.log(
      `\n${new Date().toISOString()} · ${cpus().length} cores ${cpus()[0]?.model ?? ''} · load ${loadavg()[0].toFixed(1)}\n| name | value | unit | how measured |\n|---|---:|---|---|\n` +
        rows.map((r) => `| ${r.join(' | ')} |`).join('\n'),
    );
  });
});
