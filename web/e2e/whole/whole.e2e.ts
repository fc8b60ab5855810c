// The whole product: the real `quillon` under the test's X server, its real `quillon-server` as
// its child, the real web UI in the program's own window, driven through the window's page; the
// outside services faked on 127.0.0.1. One run of the operator's road (sign in, a host, a room
// with typed-in and cart products, its scripts, the pre-live checks, live on SDL's disk driver, a
// viewer's comment through the anchor console answered by voice, pause, resume, stop), then the
// faults: the window's renderer killed while live, the server killed while live, the anchor
// console going away and coming back. A screenshot of the window at each page.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chatReply, FakeCloud, FakeModel, FakeSpeech, script, type Recorded } from '../fakes';
import type { PageDriver } from './cdp';
import { alive, cartTitles, cpuSeconds, descendantsOf, Events, FixtureConsoles, innerSilences, Program, renderersOf, serverOf, sleep, until } from './program';

const shots = process.env.QUILLON_WHOLE_SHOTS ?? join(process.cwd(), '..', 'build', 'whole-shots');
const gapMs = 80;
const question = '这个杯子多少钱呀';
const answer = '小王你好，这款保温杯今天只要三十九块九哦';

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new FixtureConsoles();
let program: Program;
let page: PageDriver;
const events = new Events();
const ids = { room: '', host: '' };
// The renderer of the window's page: the only one while no console view exists.
let pageRenderer = 0;

// The model answers a viewer's comment with the answer line, anything else with a script.
function chat(r: Recorded) {
  const asked = (JSON.parse(r.body || '{}') as { messages?: { content?: string }[] }).messages?.map((m) => m.content ?? '').join('\n') ?? '';
  return { body: chatReply(asked.includes('<观众评论>') && asked.includes(question) ? answer : script()) };
}

beforeAll(async () => {
  await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start()]);
  cloud.on('POST', '/api/v1/model-gateway/v1/chat/completions', chat);
  model.on('POST', '/v1/chat/completions', chat);
  program = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs });
  program.start();
});

afterAll(async () => {
  events.close();
  program?.page?.close();
  // What the running copy's tree has used (a relaunched copy is no child of this test, so a
  // timing of the test's command leaves it out).
  const cpu = program ? [program.pid, ...descendantsOf(program.pid)].reduce((n, pid) => n + cpuSeconds(pid), 0) : 0;
  console.log(`[whole] CPU of the running copy and its processes: ${cpu.toFixed(1)} s`);
  program?.kill();
  await Promise.all([cloud.stop(), model.stop(), speech.stop(), consoles.stop()]);
  if (process.env.QUILLON_WHOLE_KEEP) console.log(`home kept: ${program.home}`);
  else program?.remove();
});

const shot = (name: string, window = false) => program.shot(shots, name, window);
const bodyHas = (t: string) => page.eval<boolean>(`document.body.innerText.includes(${JSON.stringify(t)})`);
const waitText = (t: string, what = t) => page.waitFor(`document.body.innerText.includes(${JSON.stringify(t)})`, what);
const hashIs = (re: RegExp) => page.waitFor(`${re}.test(location.hash) && location.hash`, `hash ${re}`);
const current = async () => (await program.api<{ state: string; paused: boolean; sentences: number }>('GET', '/api/live/current')).json;

async function connectEvents() {
  const c = await program.connection();
  await events.open(c.port, c.token);
}

// From the room's go-live page to its live console: the phone output (the disk device is no
// virtual device), the warnings confirmed.
async function goLive(shotName?: string) {
  await page.go(`#/rooms/${ids.room}/start`);
  await page.click('button', '/^手机/');
  await page.waitFor(`document.querySelector('[data-code="device"]')?.getAttribute('data-level') === 'warn'`, 'the device check warns');
  await page.ready('button', '开始播报');
  if (shotName) await shot(shotName);
  await page.click('button', '开始播报');
  await page.click('button', '仍然开播');
  await hashIs(new RegExp(`^#/rooms/${ids.room}/live$`));
  await waitText('● LIVE');
  await until(async () => (await current()).state === 'running', 'running');
}

describe('the whole product', () => {
  it('signs in through the window, and the program relaunches signed in', async () => {
    page = await program.attach(1);
    await page.waitFor(`document.body.innerText.includes('欢迎回来')`, 'the sign-in page');
    await shot('01-sign-in');
    page = await program.signIn(page, async (next) => {
      await next.waitFor(`document.querySelector('[aria-label="主导航"]') !== null`, 'the frame');
      await next.waitFor(`document.querySelector('[data-testid="credit-pill"]')?.textContent === '积分 1,500'`, 'the balance');
    });
    expect(alive(program.first!.pid!)).toBe(false);
    await connectEvents();
    const renderers = renderersOf(program.pid);
    expect(renderers).toHaveLength(1);
    pageRenderer = renderers[0]!;
    // The server holds only what it opened itself: none of the program's descriptors (its data
    // folder's web profiles, log and lock, the engine's shared memory) reached it.
    const server = serverOf(program.pid);
    const held = readdirSync(`/proc/${server}/fd`).map((fd) => {
      try {
        return readlinkSync(`/proc/${server}/fd/${fd}`);
      } catch {
        return '';
      }
    });
    expect(held.length).toBeGreaterThan(3);
    expect(held.filter((t) => t.includes('/com.tovanne.dari/') || t.startsWith('/dev/shm/') || t.startsWith('/memfd:'))).toEqual([]);
    await page.shown('HomePage');
    await page.waitFor(`!document.body.innerText.includes('加载中')`, 'the home page loaded');
    // Under Xvfb the only GL is a software one: the window is drawn in software, and the page,
    // told so, draws its cards without the backdrop filter and the gradients on a layer of their own.
    expect(
      await page.eval(`(() => {
        const card = getComputedStyle(document.querySelector('.qn-card'));
        const canvas = getComputedStyle(document.querySelector('.qn-canvas'), '::before');
        return [document.documentElement.dataset.compositing, card.backdropFilter, canvas.willChange];
      })()`),
    ).toEqual(['software', 'none', 'transform']);
    // A test build tells the page so: it offers the live figures the soak reads.
    expect(await page.eval(`typeof window.__qnLiveStats`)).toBe('function');
    await shot('02-home');
  });

  it('creates a host', async () => {
    await page.go('#/hosts');
    await page.click('button', '新建虚拟主播');
    await hashIs(/^#\/hosts\/new$/);
    await page.fill('主播名称', '小美');
    await page.waitFor(`H.find('field', '主播音色')?.value`, 'a voice');
    await shot('03-host-editor');
    await page.click('button', '开始生成主播');
    await hashIs(/^#\/hosts$/);
    const rules = (await program.api<{ id: string; name: string }[]>('GET', '/api/rules')).json;
    expect(rules.map((r) => r.name)).toEqual(['小美']);
    ids.host = rules[0]!.id;
    await shot('04-hosts');
  });

  it('types a product in and synchronises the cart from the Buyin console', async () => {
    await page.go('#/products');
    await page.fill('标题', '保温杯');
    await page.fill('价格', '39.9');
    await page.click('button', '添加');
    await page.waitFor(`document.querySelectorAll('tr[data-product]').length === 1`, 'the typed-in product');
    await page.click('button', '同步选品车');
    const titles = async () => (await program.api<{ id: string; title: string }[]>('GET', '/api/products')).json;
    await until(async () => (await titles()).filter((p) => p.id.startsWith('buyin-')).length === 2, 'the cart products', 60_000);
    expect((await titles()).map((p) => p.title).sort()).toEqual(['保温杯', ...cartTitles].sort());
    // The native view over the page's Buyin tab, in the X server's picture of the window.
    await sleep(1500); // placed and painted
    await shot('05-products-buyin', true);
  });

  it('creates a room with products and its scripts, and the host', async () => {
    await page.go('#/rooms/new');
    await page.fill('*', '晚场好物', undefined, '#room-name');
    await shot('06-wizard-basic');
    await page.click('button', '下一步:选择商品');
    await hashIs(/^#\/rooms\/[^/]+\/edit\/products$/);
    ids.room = (await page.hash()).split('/')[2]!;
    await page.click('button', '百应选品车');
    await page.click('button', `选择 ${cartTitles[0]}`);
    await page.click('button', '自由商品');
    await page.click('button', '选择 保温杯');
    await shot('07-wizard-products');
    await page.click('button', '下一步:生成话术');
    await page.waitFor(`/^已生成 2 \\/ 2 个商品/.test(H.text('.qn-wz-progress__text') ?? '')`, 'the scripts', 60_000);
    await shot('08-wizard-scripts');
    await page.click('button', '下一步:选择虚拟主播');
    await page.ready('button', '选择主播 小美');
    if ((await page.eval(`H.find('button', '选择主播 小美').getAttribute('aria-pressed')`)) !== 'true') await page.click('button', '选择主播 小美');
    await shot('09-wizard-host');
    await page.click('button', '创建直播间');
    await hashIs(new RegExp(`^#/rooms/${ids.room}/done$`));
    await shot('10-wizard-done');
    const room = (await program.api<{ hostIds: string[]; products: { title: string }[] }>('GET', `/api/rooms/${ids.room}`)).json;
    expect(room.hostIds).toEqual([ids.host]);
    expect(room.products.map((p) => p.title)).toEqual([cartTitles[0], '保温杯']);
  });

  it('passes the pre-live checks and goes live; a comment through the anchor console is answered by voice; pause, resume, stop', async () => {
    await page.click('button', '开启直播');
    await goLive('11-go-live');
    await page.waitFor(`(H.text('[data-testid="now-speaking"]') ?? '正在准备话术…') !== '正在准备话术…'`, 'a sentence');
    await shot('12-live-console');

    // The comments panel opens the anchor console; a viewer asks; the answer is spoken.
    const mark = events.all.length;
    await page.click('button', '连接抖音中控台', '评论管理');
    const anchor = await until(async () => program.consolePage('/anchor/dashboard').catch(() => undefined), 'the anchor console');
    await anchor.waitFor(`document.readyState === 'complete' && typeof window.addRow === 'function'`, 'the dashboard');
    await anchor.eval(`(addRow([['小王', 'name'], [${JSON.stringify(question)}, 'text']]), true)`);
    await until(() => events.sentences(mark).includes(answer), 'the answer spoken', 60_000).catch(async (err) => {
      throw new Error(`${err}: ${JSON.stringify((await program.api('GET', '/api/anchor/status')).json)}\n${program.err().slice(-3000)}`);
    });
    await page.waitFor(`document.body.innerText.includes(${JSON.stringify(question)})`, 'the comment in the panel');
    await shot('13-comment-answered');
    anchor.close();

    await page.click('button', '暂停播报');
    await page.waitFor(`H.text('[data-testid="now-speaking"]') === '已暂停播报'`, 'paused');
    expect((await current()).paused).toBe(true);
    await shot('14-paused');
    await page.click('button', '继续播报');
    await page.ready('button', '暂停播报');
    expect((await current()).paused).toBe(false);
    const spoken = (await current()).sentences;
    await until(async () => (await current()).sentences > spoken, 'speaking again');

    await page.click('button', '关闭直播');
    await page.click('button', '确认关闭');
    await hashIs(/^#\/rooms$/);
    expect((await current()).state).toBe('idle');
    await shot('15-rooms-after-stop');

    // The output: the clips with the settings' gap between them whenever speech kept up.
    const { silences, clips } = innerSilences(readFileSync(program.output));
    const gap = gapMs * 48;
    expect(clips).toBeGreaterThanOrEqual(4);
    expect(silences.filter((s) => s < gap)).toEqual([]);
    const exact = silences.filter((s) => s === gap).length;
    console.log(`[whole] ${clips} clips, ${silences.length} silences, ${exact} exactly ${gapMs} ms, longest ${Math.max(...silences) / 48} ms`);
    expect(exact * 2).toBeGreaterThanOrEqual(silences.length);
    expect(await bodyHas('Uncaught')).toBe(false);
  });
});

describe('faults of the whole product', () => {
  it("the window's renderer killed while live: the page comes back on the live console, the server plays on", async () => {
    await goLive();
    const said = (await current()).sentences;
    const server = serverOf(program.pid);
    expect(alive(pageRenderer)).toBe(true);
    process.kill(pageRenderer, 'SIGKILL');
    await program.waitLog("[app] the page's renderer");
    page = await program.attach();
    await page.shown('LiveConsolePage');
    await waitText('● LIVE');
    // The same server, the same session, still speaking.
    expect(serverOf(program.pid)).toBe(server);
    const now = await current();
    expect(now.state).toBe('running');
    await until(async () => (await current()).sentences > said + 2, 'the room speaking on');
    await shot('16-renderer-recovered');
    expect(program.err()).toContain("reloading the page");
  });

  it('the server killed while live: one reload, a new server, the session marked failed and announced, nothing stored lost', async () => {
    const stored = async () => {
      const [products, rules, room, scripts] = await Promise.all(
        ['/api/products', '/api/rules', `/api/rooms/${ids.room}`, `/api/rooms/${ids.room}/scripts`].map(async (p) => (await program.api('GET', p)).json),
      );
      // The room's own record; its live status and last session are what the kill changes.
      const { displayStatus: _status, lastSession: _session, ...own } = room as Record<string, unknown>;
      return { products, rules, room: own, scripts };
    };
    const before = await stored();
    const sessionsBefore = (await program.api<unknown[]>('GET', `/api/rooms/${ids.room}/sessions`)).json.length;
    const server = serverOf(program.pid);
    const loads = page.loads;
    const terminated = program.count('[sidecar] terminated');
    const connected = program.count('[page] [connection] ready on port ');
    const notified = program.count('[notify] Tovanne Dari 直播异常');
    // The tones the next page starts, heard at their start.
    await page.cdp.send('Page.addScriptToEvaluateOnNewDocument', {
      source: `(() => {
        const C = window.AudioContext;
        if (!C) return;
        const tones = (window.__qnTones = []);
        const make = C.prototype.createOscillator;
        C.prototype.createOscillator = function () {
          const o = make.call(this);
          const start = o.start.bind(o);
          o.start = (...at) => (tones.push(o.frequency.value), start(...at));
          return o;
        };
      })();`,
    });
    process.kill(server, 'SIGKILL');
    await program.waitLog('[sidecar] terminated', terminated + 1);
    await program.waitLog('[page] [connection] ready on port ', connected + 1);
    await until(() => serverOf(program.pid) !== 0 && serverOf(program.pid) !== server, 'a new server');
    await page.waitFor(`document.querySelector('[aria-label="本场状态"]') !== null`, "the console's idle view");
    await waitText('直播出错,已中断', 'the broken session shown');
    await waitText('原因:本地服务意外退出', 'why it broke: the server went while the window ran');
    // Announced: the bell's alert, the system notification and the two beeps.
    await page.waitFor(`document.querySelector('button[aria-label="通知,1 条未读告警"]') !== null`, 'an unread alert');
    await program.waitLog('[notify] Tovanne Dari 直播异常', notified + 1);
    await page.waitFor(`(window.__qnTones ?? []).filter((f) => f === 880).length === 2`, 'two 880 Hz beeps');
    await page.click('button', '通知,1 条未读告警');
    await waitText('直播已意外结束:本地服务意外退出', 'the alert in the bell');
    await shot('17-server-restarted');
    await connectEvents();

    const sessions = (await program.api<{ status: string; failReason: string }[]>('GET', `/api/rooms/${ids.room}/sessions`)).json;
    expect(sessions).toHaveLength(sessionsBefore);
    const failed = sessions.filter((x) => x.status === 'failed');
    expect(failed.map((x) => x.failReason)).toEqual(['程序异常退出']);
    expect(sessions.filter((x) => x.status === 'live')).toEqual([]);
    expect(await stored()).toEqual(before);
    expect((await current()).state).toBe('idle');
    expect(page.loads).toBe(loads + 1);
  });

  it('the anchor console going away and coming back', async () => {
    type Status = { windowOpen: boolean; panelFound: boolean; total: number; recent: { text: string }[] };
    const status = async () => (await program.api<Status>('GET', '/api/anchor/status')).json;
    const anchor = await program.consolePage('/anchor/dashboard');
    await until(async () => (await status()).panelFound, 'the comment card found');
    await consoles.stopAnchor();
    await anchor.cdp.send('Page.reload');
    await until(async () => !(await status()).panelFound, 'the comment card gone');
    await consoles.restartAnchor();
    await anchor.cdp.send('Page.reload');
    await anchor.waitFor(`document.readyState === 'complete' && typeof window.addRow === 'function'`, 'the dashboard again');
    await until(async () => (await status()).panelFound, 'the comment card back');
    await anchor.eval(`(addRow([['小李', 'name'], ['回来了吗', 'text']]), true)`);
    await until(async () => (await status()).recent.some((c) => c.text === '回来了吗'), 'a comment after the return');
    anchor.close();
    expect(page.loads).toBeGreaterThan(0);
  });
});

// Every page in the window at its first size and at the smallest it allows, a picture of each
// in shots/<width>x<height>/ to look at (the window follows the X window's size: no window
// manager runs here).
describe('every page at both window sizes', () => {
  const sizes: [number, number][] = [
    [1280, 820],
    [960, 640],
  ];
  const resize = async (w: number, h: number) => {
    execFileSync('xdotool', ['windowsize', program.window(), String(w), String(h)]);
    await page.waitFor(`window.innerWidth === ${w} && window.innerHeight === ${h}`, `the page at ${w} × ${h}`);
  };

  it.each(sizes)('at %i × %i', async (w, h) => {
    await resize(w, h);
    const dir = join(shots, `${w}x${h}`);
    const pages: [string, string][] = [
      ['home', '#/'],
      ['hosts', '#/hosts'],
      ['host-editor', `#/hosts/${ids.host}`],
      ['voices', '#/voices'],
      ['products', '#/products'],
      ['materials', '#/materials'],
      ['rooms', '#/rooms'],
      ['wizard-basic', `#/rooms/${ids.room}/edit/basic`],
      ['wizard-products', `#/rooms/${ids.room}/edit/products`],
      ['wizard-scripts', `#/rooms/${ids.room}/edit/scripts`],
      ['wizard-host', `#/rooms/${ids.room}/edit/host`],
      ['audio-setup', '#/rooms/setup'],
      ['settings', '#/settings'],
      ['console-idle', `#/rooms/${ids.room}/live`],
    ];
    // The page at the top, and at its end when it is longer than the window.
    const shotWhole = async (name: string) => {
      await page.eval(`(document.querySelector('.qn-main').scrollTop = 0, true)`);
      await program.shot(dir, name);
      if (await page.eval<boolean>(`(() => { const m = document.querySelector('.qn-main'); return m.scrollHeight > m.clientHeight + 8; })()`)) {
        await page.eval(`(() => { const m = document.querySelector('.qn-main'); m.scrollTop = m.scrollHeight; return true; })()`);
        await sleep(300);
        await program.shot(dir, `${name}-end`);
      }
    };
    for (const [name, hash] of pages) {
      await page.go(hash);
      await page.waitFor(`!document.body.innerText.includes('加载中')`, `${name} loaded`);
      await sleep(700); // pictures and the quiet reads drawn
      await shotWhole(name);
      if (name === 'wizard-basic') {
        // The kit's date-time picker open, in the desktop's own engine.
        await page.eval(`(document.querySelector('.qn-main').scrollTop = 0, document.querySelector('#room-planned').click(), true)`);
        await page.waitFor(`[...document.querySelectorAll('.mantine-Popover-dropdown')].some((d) => d.querySelector('[aria-label="确定"]') && getComputedStyle(d).display !== 'none' && getComputedStyle(d).opacity === '1')`, 'the picker open');
        await sleep(300);
        await program.shot(dir, 'wizard-picker');
        await page.eval(`(document.querySelector('#room-planned').click(), true)`);
      }
      if (name === 'home') {
        // The recent rooms' actions show without scrolling sideways; the tiles fill their row.
        const fit = await page.eval<{ over: number; tilesEnd: number; rowEnd: number }>(`(() => {
          const s = document.querySelector('.qn-home__table-scroll');
          const tiles = [...document.querySelectorAll('.qn-home__tile')].map((t) => t.getBoundingClientRect().right);
          return { over: s.scrollWidth - s.clientWidth, tilesEnd: Math.max(...tiles), rowEnd: document.querySelector('.qn-home__live').getBoundingClientRect().right };
        })()`);
        expect(fit.over).toBeLessThanOrEqual(0);
        expect(Math.abs(fit.rowEnd - fit.tilesEnd)).toBeLessThan(2);
      }
      if (name === 'products') {
        // A product's title keeps to one line: the other columns give way.
        const lines = await page.eval<number[]>(
          `[...document.querySelectorAll('tr[data-product] .qn-products__title > span')].map((t) => { const r = document.createRange(); r.selectNodeContents(t); return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size; })`,
        );
        expect(lines.length).toBeGreaterThan(0);
        expect(lines.filter((n) => n > 1)).toEqual([]);
      }
    }
    await goLive(`${w}x${h}/go-live`);
    await page.waitFor(`(H.text('[data-testid="now-speaking"]') ?? '正在准备话术…') !== '正在准备话术…'`, 'a sentence');
    await shotWhole('console-live');
    await page.eval(`(document.querySelector('[aria-label="事件日志"] details').open = true, true)`);
    await page.waitFor(`document.querySelectorAll('.qn-live__logtable tbody tr').length > 0`, 'the event log rows');
    await page.eval(`(document.querySelector('[aria-label="事件日志"]').scrollIntoView({ block: 'end' }), true)`);
    await sleep(300);
    await program.shot(dir, 'console-log');
    await page.click('button', '关闭直播');
    await page.click('button', '确认关闭');
    await hashIs(/^#\/rooms$/);
  });
});
