// The live console's cost over long windows, and what the page holds after a long live spell
// (npm run bench:console, under Xvfb; no test runs it): the real `quillon` of a build made with
// -DQUILLON_TEST_KNOBS=ON (QUILLON_DESKTOP_BIN) with its server and the fakes of the whole-product
// test, signed in, a room live with its console open. In turn, ROUNDS times: a window live and a
// window paused (through the API, as another operator's click would), each WINDOW_S long after a
// few seconds of settling. For each window: CPU of every process of the tree (utime + stime from
// /proc/<pid>/stat, which keeps the time of threads that ended), the page's main thread from the
// engine's counters (all tasks, script, style, layout) and the sentences spoken.
//
// Knobs (QUILLON_BENCH_CONSOLE_…): WINDOW_S (60), ROUNDS (2), CLIP_MS (300: with the 80 ms gap a
// sentence every 0.4 s, the fakes' pace; 3000 is a real room's), HEAP_AT (seconds of live time,
// comma-separated, e.g. "300,2100": a heap snapshot of the page at each, after a collection, and
// the growth by constructor between the first and the last, with the renderer's memory sampled
// every minute meanwhile and the anchor feed's heartbeat and comments posted as the desktop
// program relays them; the cost windows then come after the last snapshot), COMMENT_S (30: a
// comment that often while the snapshots are awaited), OUT (where the snapshots' summaries go,
// build/console-bench), GC (1: each minute's sample once more after a forced collection; 0: as it
// is, as nobody forces one in the product), FEED (api: the comments posted to the server as the desktop program
// relays them; view: the anchor console opened from the comments panel, a comment row added to
// its fixture page every COMMENT_S s through the debugging port, as the soak does, and the
// samples and snapshots taken of the console views' renderer and that page; view-inpage: the
// same, the rows added by a timer of the page itself, so no evaluation from outside runs;
// view-outside: as view, the rows added to a list outside the comment card, which the anchor
// script watches but never reads: the page's own cost of the rows without the script's).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, it } from 'vitest';
import { chatReply, clipWav, FakeCloud, FakeModel, FakeSpeech, script } from '../harness/fakes';
import { Program } from '../whole/program';
import { FixtureConsoles } from '../whole/fixtures';
import { childrenOf, cmdline, comm, renderersOf } from '../whole/processes';
import { Events } from '../whole/events';
import { sleep, until } from '../whole/wait';
import type { PageDriver } from '../whole/cdp';

const knob = (name: string, fallback: string) => process.env[`QUILLON_BENCH_CONSOLE_${name}`] ?? fallback;
const windowS = Number(knob('WINDOW_S', '60'));
const rounds = Number(knob('ROUNDS', '2'));
const clipMs = Number(knob('CLIP_MS', '300'));
const heapAt = knob('HEAP_AT', '')
  .split(',')
  .filter((x) => x.trim() !== '')
  .map(Number);
const out = knob('OUT', join(process.cwd(), '..', 'build', 'console-bench'));
const feedKind = knob('FEED', 'api');
if (!['api', 'view', 'view-inpage', 'view-outside'].includes(feedKind)) throw new Error(`QUILLON_BENCH_CONSOLE_FEED: api, view, view-inpage or view-outside, not ${feedKind}`);
const viewFeed = feedKind !== 'api';
const commentS = Number(knob('COMMENT_S', viewFeed ? '2.5' : '30'));
const forceGc = knob('GC', '1') !== '0';

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new FixtureConsoles();
let program: Program | null = null;
const lines: string[] = [];
const say = (line: string) => {
  lines.push(line);
  console.log(`[console-bench] ${line}`);
};

afterAll(async () => {
  program?.page?.close();
  program?.kill();
  await sleep(500);
  program?.remove();
  await Promise.all([cloud.stop(), model.stop(), speech.stop(), consoles.stop()]);
  console.log(lines.join('\n'));
});

// Every process of the program's tree, with a label; the page's renderer by its pid.
function tree(root: number, pageRenderer: number): { pid: number; label: string }[] {
  const out: { pid: number; label: string }[] = [{ pid: root, label: 'quillon' }];
  const visit = (pid: number) => {
    for (const c of childrenOf(pid)) {
      const type = /^--type=(.+)$/.exec(cmdline(c).find((a) => a.startsWith('--type=')) ?? '')?.[1];
      let label: string;
      if (comm(c) === 'quillon-server') label = 'server';
      else if (c === pageRenderer) label = 'renderer: page';
      else if (type === 'zygote' && pid === root) label = 'zygote';
      else if (type === 'zygote' || type === 'renderer') label = 'renderer: other';
      else label = type ?? comm(c);
      out.push({ pid: c, label });
      visit(c);
    }
  };
  visit(root);
  return out;
}

const ticks = (pid: number) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return NaN;
  }
};
const status = (pid: number, key: string) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

type Metrics = Record<string, number>;
const metrics = async (page: PageDriver): Promise<Metrics> =>
  Object.fromEntries((await page.cdp.send<{ metrics: { name: string; value: number }[] }>('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

async function costWindow(p: Program, page: PageDriver, pageRenderer: number, what: string, events: Events) {
  const procs = tree(p.pid, pageRenderer);
  const before = procs.map((x) => ticks(x.pid));
  const m0 = await metrics(page);
  const spoken0 = events.all.filter((e) => e.type === 'speaking.sentence').length;
  const load0 = loadavg();
  const t = performance.now();
  await sleep(windowS * 1000);
  const seconds = (performance.now() - t) / 1000;
  const m1 = await metrics(page);
  const spoken = events.all.filter((e) => e.type === 'speaking.sentence').length - spoken0;
  let whole = 0;
  const parts: string[] = [];
  procs.forEach((x, i) => {
    const c = ((ticks(x.pid) - before[i]!) / 100 / seconds) * 100;
    if (!Number.isFinite(c)) return;
    whole += c;
    if (c >= 0.05 || x.label === 'quillon' || x.label.startsWith('renderer: page') || x.label === 'server') parts.push(`${x.label} ${c.toFixed(2)}`);
  });
  const dt = m1.Timestamp! - m0.Timestamp! || 1;
  const per = (k: string, scale = 1) => (((m1[k] ?? 0) - (m0[k] ?? 0)) * scale) / dt;
  say(
    `${what}: whole tree ${whole.toFixed(2)} % of a core (${parts.join(', ')}); page main thread ${(per('TaskDuration', 1000) / 10).toFixed(2)} % ` +
      `(per second: tasks ${per('TaskDuration', 1000).toFixed(1)} ms, script ${per('ScriptDuration', 1000).toFixed(1)} ms, ` +
      `style ${per('RecalcStyleDuration', 1000).toFixed(1)} ms ${per('RecalcStyleCount').toFixed(1)}×, layout ${per('LayoutDuration', 1000).toFixed(1)} ms ${per('LayoutCount').toFixed(1)}×); ` +
      `${spoken} sentences in ${seconds.toFixed(0)} s; load ${load0} → ${loadavg()}`,
  );
}

// ---- heap snapshots, summed by constructor ----

interface Summary {
  [name: string]: { count: number; size: number };
}

async function heapSummary(page: PageDriver, raw?: string): Promise<Summary> {
  await page.cdp.send('HeapProfiler.enable');
  await page.cdp.send('HeapProfiler.collectGarbage');
  const chunks: string[] = [];
  const off = page.cdp.on('HeapProfiler.addHeapSnapshotChunk', (m) => chunks.push((m as { chunk: string }).chunk));
  await page.cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  off();
  await page.cdp.send('HeapProfiler.disable');
  // The snapshot itself too, for the engine's DevTools (retained sizes, retainers).
  if (raw) writeFileSync(raw, chunks.join(''));
  const snap = JSON.parse(chunks.join('')) as {
    snapshot: { meta: { node_fields: string[]; node_types: [string[]] } };
    nodes: number[];
    strings: string[];
  };
  const fields = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f)) as [number, number, number];
  const summary: Summary = {};
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = types[snap.nodes[i + iType]!]!;
    const name = type === 'object' || type === 'native' ? snap.strings[snap.nodes[i + iName]!]! : `(${type})`;
    const s = (summary[name] ??= { count: 0, size: 0 });
    s.count++;
    s.size += snap.nodes[i + iSize]!;
  }
  return summary;
}

function growth(a: Summary, b: Summary): string[] {
  const names = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...names]
    .map((n) => ({ n, dc: (b[n]?.count ?? 0) - (a[n]?.count ?? 0), ds: (b[n]?.size ?? 0) - (a[n]?.size ?? 0), s: b[n]?.size ?? 0 }))
    .filter((x) => x.dc !== 0 || x.ds !== 0)
    .sort((x, y) => Math.abs(y.ds) - Math.abs(x.ds))
    .slice(0, 25)
    .map((x) => `${x.n}: ${x.dc >= 0 ? '+' : ''}${x.dc} objects, ${x.ds >= 0 ? '+' : ''}${(x.ds / 1024).toFixed(1)} KiB (now ${(x.s / 1024).toFixed(1)} KiB)`);
}

async function memoryLine(page: PageDriver, pageRenderer: number, at: string, what = 'page') {
  await page.cdp.send('HeapProfiler.collectGarbage');
  const heap = await page.cdp.send<{ usedSize: number; totalSize: number }>('Runtime.getHeapUsage');
  const dom = await page.cdp.send<{ documents: number; nodes: number; jsEventListeners: number }>('Memory.getDOMCounters');
  say(
    `${at}: ${what} renderer RSS ${status(pageRenderer, 'VmRSS').toFixed(1)} MiB (less file pages ${(status(pageRenderer, 'RssAnon') + status(pageRenderer, 'RssShmem')).toFixed(1)}, anonymous ${status(pageRenderer, 'RssAnon').toFixed(1)}), ` +
      `JS heap ${(heap.usedSize / 1048576).toFixed(2)} MiB used of ${(heap.totalSize / 1048576).toFixed(2)}; ` +
      `DOM: ${dom.documents} documents, ${dom.nodes} nodes, ${dom.jsEventListeners} listeners`,
  );
}

describe('live console bench', () => {
  it('costs live and paused, and what the page holds over time', async () => {
    await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start()]);
    cloud.on('POST', '/api/v1/model-gateway/v1/chat/completions', () => ({ body: chatReply(script()) }));
    // Signed in, speech comes through the maker's gateway; DashScope's fake is there for a server
    // without an account.
    cloud.on('POST', '/api/v1/model-gateway/v1/audio/speech', () => ({ type: 'audio/wav', body: clipWav(clipMs) }));
    speech.clipMs = clipMs;
    const p = (program = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs: 80 }));
    p.start();
    let page = await p.attach(1);
    await page.waitFor(`(() => { const b = H.find('button', '登录'); return b && H.visible(b); })()`, 'the sign-in form', 60_000);
    page = await p.signIn(page, (next) => next.shown('HomePage'));
    const renderers = renderersOf(p.pid);
    if (renderers.length !== 1) throw new Error(`expected the page's renderer alone, found ${renderers.length}`);
    const pageRenderer = renderers[0]!;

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
    const devices = (await p.api<{ id: string }[]>('GET', '/api/audio/devices')).json;
    const started = await p.api('POST', `/api/rooms/${room}/start`, { output: 'phone', deviceId: devices[0]!.id });
    if (started.status !== 200) throw new Error(`start: ${JSON.stringify(started.json)}`);
    await page.go(`#/rooms/${room}/live`);
    await page.waitFor(`document.querySelector('section[aria-label="正在播报"]') !== null`, 'the console');
    const liveFrom = Date.now();
    const events = new Events();
    const c = await p.connection();
    await events.open(c.port, c.token);
    await page.cdp.send('Performance.enable');
    say(`clips of ${clipMs} ms, gap 80 ms; windows of ${windowS} s; cpu: ${readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m)?.[1]}`);

    // What the samples and snapshots look at: the page, or (FEED=view…) the anchor console's page
    // and the console views' renderer.
    let watched = page;
    let watchedPid = pageRenderer;
    let watchedName = 'page';
    let viewFeedStop = () => {};
    if (viewFeed) {
      const r = await p.api('PUT', '/api/anchor/settings', { replyEverySec: 20, autoReply: true, capture: true });
      if (r.status !== 200) throw new Error(`the comment settings: ${r.status}`);
      const anchor = await p.openAnchor(page);
      const views = renderersOf(p.pid).filter((x) => x !== pageRenderer);
      if (views.length !== 1) throw new Error(`expected one console views' renderer, found ${views.length}`);
      [watched, watchedPid, watchedName] = [anchor, views[0]!, 'console views'];
      let n = 0;
      const phrases = ['这个杯子多少钱呀', '有没有优惠券呀', '主播今天几点下播', '主播声音真好听'];
      const row = (i: number) => [[`观众${i}`, 'name'], [`${phrases[i % 4]!} ${i}`, 'text']];
      if (feedKind === 'view' || feedKind === 'view-outside') {
        const list = feedKind === 'view' ? 'list' : 'outside';
        if (list === 'outside') await anchor.eval(`(document.body.appendChild(Object.assign(document.createElement('div'), { id: 'outside', className: 'list' })), true)`);
        const timer = setInterval(() => {
          n++;
          void anchor.eval(`(addRow(${JSON.stringify(row(n))}, ${JSON.stringify(list)}), true)`).catch(() => {});
        }, commentS * 1000);
        viewFeedStop = () => clearInterval(timer);
      } else {
        await anchor.eval(`(window.__benchFeed = setInterval(() => { const i = ++window.__benchRows; addRow([['观众' + i, 'name'], [${JSON.stringify(phrases)}[i % 4] + ' ' + i, 'text']]); }, ${commentS * 1000}), window.__benchRows = 0, true)`);
        viewFeedStop = () => void anchor.eval('(clearInterval(window.__benchFeed), true)').catch(() => {});
      }
      say(`the anchor console open, a row every ${commentS} s (${feedKind}); watching the console views' renderer ${watchedPid}`);
    }

    if (heapAt.length > 0) {
      mkdirSync(out, { recursive: true });
      const summaries: { at: number; summary: Summary }[] = [];
      // Every minute meanwhile, without a forced collection: the renderer's memory less file pages (where
      // a leak of the page shows), the JS heap as it is and the DOM's counters.
      // Then once more after a collection, which leaves what is still held (a heap snapshot
      // itself leaves the renderer some 40 MiB larger: the slope is of the samples before the
      // first snapshot, or after it when there are several).
      const samples: { min: number; anon: number }[] = [];
      // The renderer's memory less file pages: anonymous and shared memory (the software
      // compositor's tiles are in shared memory).
      const own = () => status(watchedPid, 'RssAnon') + status(watchedPid, 'RssShmem');
      const sample = async () => {
        const min = (Date.now() - liveFrom) / 60_000;
        const anon = own();
        const heap = await watched.cdp.send<{ usedSize: number }>('Runtime.getHeapUsage');
        const dom = await watched.cdp.send<{ nodes: number; jsEventListeners: number }>('Memory.getDOMCounters');
        if (forceGc) await watched.cdp.send('HeapProfiler.collectGarbage');
        const held = own();
        const heldHeap = await watched.cdp.send<{ usedSize: number }>('Runtime.getHeapUsage');
        samples.push({ min, anon: held });
        say(
          `sample ${min.toFixed(1)} min: ${watchedName} renderer RSS ${status(watchedPid, 'VmRSS').toFixed(1)} MiB, less file pages ${anon.toFixed(1)} (${held.toFixed(1)} ${forceGc ? 'after a collection' : 'read again'}; anonymous ${status(watchedPid, 'RssAnon').toFixed(1)}); ` +
            `JS heap ${(heap.usedSize / 1048576).toFixed(2)} MiB (${(heldHeap.usedSize / 1048576).toFixed(2)}); ${dom.nodes} nodes, ${dom.jsEventListeners} listeners`,
        );
      };
      const sleepSampling = async (ms: number) => {
        const until = Date.now() + ms;
        while (Date.now() < until) {
          await sleep(Math.min(60_000, until - Date.now()));
          await sample();
        }
      };
      // Meanwhile the anchor feed as the desktop program's poller relays it: its heartbeat every
      // 3 s and a viewer's comment every COMMENT_S s (every fifth a like).
      let comments = 0;
      let lastComment = Date.now();
      const post = (path: string, body: unknown) =>
        fetch(`http://127.0.0.1:${c.port}${path}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${c.token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        }).then((r) => r.arrayBuffer());
      const feed = setInterval(() => {
        if (viewFeed) return; // the desktop program's own poller relays the console's
        void post('/api/anchor/heartbeat', { url: 'https://anchor.douyin.com/anchor/dashboard', panelFound: true }).catch(() => {});
        if (commentS > 0 && Date.now() - lastComment >= commentS * 1000) {
          lastComment = Date.now();
          comments++;
          void post('/api/anchor/comments', { items: [{ kind: comments % 5 === 0 ? 'like' : 'comment', user: `观众${comments % 50}`, text: `第 ${comments} 条:这个怎么卖` }] })
            .catch(() => {});
        }
      }, 3000);
      for (const at of heapAt) {
        const wait = liveFrom + at * 1000 - Date.now();
        if (wait > 0) await sleepSampling(wait);
        const label = `live ${(at / 60).toFixed(1)} min`;
        await memoryLine(watched, watchedPid, label, watchedName);
        const summary = await heapSummary(watched, join(out, `heap-${at}s.heapsnapshot`));
        writeFileSync(join(out, `heap-${at}s.json`), JSON.stringify(summary));
        summaries.push({ at, summary });
        await memoryLine(watched, watchedPid, `${label}, after the snapshot`, watchedName);
      }
      clearInterval(feed);
      viewFeedStop();
      say(viewFeed ? `rows added to the anchor console: ${await watched.eval('document.querySelectorAll(".list .item").length')} on the page at the end` : `${comments} comments posted`);
      // The slope of the memory less file pages after a collection from the fourth minute on, least
      // squares, MiB an hour (with several snapshots, from the first one on).
      const from = heapAt.length > 1 ? heapAt[0]! / 60 + 1 : 4;
      const to = heapAt.length > 1 ? Infinity : heapAt[0]! / 60;
      const later = samples.filter((x) => x.min >= from && x.min <= to);
      if (later.length >= 3) {
        const mx = later.reduce((a, x) => a + x.min, 0) / later.length;
        const my = later.reduce((a, x) => a + x.anon, 0) / later.length;
        const slope = later.reduce((a, x) => a + (x.min - mx) * (x.anon - my), 0) / later.reduce((a, x) => a + (x.min - mx) ** 2, 0);
        say(`renderer's memory less file pages after a collection, ${later[0]!.min.toFixed(0)} → ${later[later.length - 1]!.min.toFixed(0)} min: ${(slope * 60).toFixed(1)} MiB an hour (${later.length} samples, ${later[0]!.anon.toFixed(1)} → ${later[later.length - 1]!.anon.toFixed(1)} MiB)`);
      }
      if (summaries.length >= 2) {
        const [a, b] = [summaries[0]!, summaries[summaries.length - 1]!];
        say(`heap growth by constructor, ${(a.at / 60).toFixed(1)} → ${(b.at / 60).toFixed(1)} min of live time (self sizes):`);
        for (const l of growth(a.summary, b.summary)) say(`  ${l}`);
      }
    }

    await sleep(5000);
    for (let r = 1; r <= rounds; r++) {
      await costWindow(p, page, pageRenderer, `round ${r}, live`, events);
      await p.api('POST', '/api/live/pause');
      await page.waitFor(`document.body.innerText.includes('已暂停播报')`, 'paused');
      await sleep(3000);
      await costWindow(p, page, pageRenderer, `round ${r}, paused`, events);
      await p.api('POST', '/api/live/resume');
      await page.waitFor(`document.body.innerText.includes('暂停播报') && !document.body.innerText.includes('已暂停播报')`, 'resumed');
      await sleep(3000);
    }
    events.close();
    await p.api('POST', `/api/rooms/${room}/stop`);
  }, (Math.max(0, ...heapAt) + rounds * 2 * (windowS + 15) + 300) * 1000);
});
