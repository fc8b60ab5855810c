// The whole product: the real `quillon` under the test's X server, its real `quillon-server` as
// its child, the real web UI in the program's own window, driven through the window's page; the
// outside services faked on 127.0.0.1. One run of the operator's road (sign in, a host, a room
// with typed-in and cart products, its scripts, the pre-live checks, live on SDL's disk driver, a
// viewer's comment through the anchor console answered by voice, pause, resume, stop), then the
// faults: the window's renderer killed while live, the server killed while live (the automatic
// resume off), the anchor console going away and coming back; a broadcast that heals itself: the
// server killed while live and the program itself killed and started again, each resumed with no
// click, the operator's stop followed by a kill resuming nothing, and a resumed room killed the
// moment it speaks its first sentence resuming again; every page at both window
// sizes; last, an update whose slow download a room goes live during (the switch waits for the
// operator's answer) and a SIGTERM while live. A screenshot of the window at each page.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chatReply, FakeCloud, FakeModel, FakeSpeech, script, type Recorded } from '../harness/fakes';
import { wholeRecord } from '../harness/recordPages';
import type { PageDriver } from './cdp';
import { Program } from './program';
import { cartTitles, FixtureConsoles, UpdateFeed } from './fixtures';
import { alive, cpuSeconds, descendantsOf, renderersOf, serverOf } from './processes';
import { Events } from './events';
import { innerSilences } from './audio';
import { sleep, until } from './wait';

const shots = process.env.QUILLON_WHOLE_SHOTS ?? join(process.cwd(), '..', 'build', 'whole-shots');
const gapMs = 80;
const question = '这个杯子多少钱呀';
const answer = '小王你好，这款保温杯今天只要三十九块九哦';

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const consoles = new FixtureConsoles();
const feed = new UpdateFeed();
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
  await Promise.all([cloud.start(), model.start(), speech.start(), consoles.start(), feed.start()]);
  cloud.on('POST', '/api/v1/model-gateway/v1/chat/completions', chat);
  model.on('POST', '/v1/chat/completions', chat);
  // Installed as an update replaces it, with a feed that offers nothing until the update's test.
  program = new Program({ cloudUrl: cloud.url, model, speech, consoles, gapMs, feed, installed: true });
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
  await Promise.all([cloud.stop(), model.stop(), speech.stop(), consoles.stop(), feed.stop()]);
  if (process.env.QUILLON_WHOLE_KEEP) console.log(`home kept: ${program.home}`);
  else program?.remove();
});

const shot = (name: string, window = false) => program.shot(shots, name, window);
const bodyHas = (t: string) => page.eval<boolean>(`document.body.innerText.includes(${JSON.stringify(t)})`);
const waitText = (t: string, what = t) => page.waitFor(`document.body.innerText.includes(${JSON.stringify(t)})`, what);
const hashIs = (re: RegExp) => page.waitFor(`${re}.test(location.hash) && location.hash`, `hash ${re}`);
const current = async () =>
  (await program.api<{ state: string; paused: boolean; sentences: number; roomId: string; sessionId: string; productId: string }>('GET', '/api/live/current')).json;
const sessionStatus = async (id: string, room = ids.room) =>
  (await program.api<{ id: string; status: string; failReason: string }[]>('GET', `/api/rooms/${room}/sessions`)).json.find((x) => x.id === id);
const frameShown = (next: PageDriver) => next.waitFor(`document.querySelector('[aria-label="主导航"]') !== null`, 'the frame');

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

  // The settings page's card "日志" in the real program: the log's folder shown through the
  // platform's opener (the Linux stand-in notes its arguments on the program's standard error),
  // and the diagnostics file saved where the save dialog says (a test build's knob answers it),
  // with none of the keys and tokens the program and its server hold.
  it("opens the log's folder and saves a diagnostics file without a key or a token", async () => {
    await page.go('#/settings');
    await page.shown('SettingsPage');
    const folder = join(program.dataHome, 'com.tovanne.dari', 'logs');
    await page.click('button', '打开日志文件夹');
    await waitText(`日志文件夹：${folder}`);
    await program.waitLog(` ${folder}\n`);
    await page.click('button', '保存诊断文件');
    await waitText(`诊断文件已保存：${program.savePath}`);
    const saved = readFileSync(program.savePath, 'utf8');
    const session = JSON.parse(readFileSync(join(program.configHome, 'Quillon', 'session.json'), 'utf8')) as { token: string };
    const secrets = [session.token, 'sk-test', 'ds-key', (await program.connection()).token];
    expect(secrets.every((s) => s.length > 0)).toBe(true);
    expect(secrets.filter((s) => saved.includes(s))).toEqual([]);
    for (const part of ['版本: 1.0.24', `日志文件夹: ${folder}`, '== 设置 ==\n来源: 本地服务', '"llmApiKey": "[已隐藏]"', '"ttsToken": "[已隐藏]"', '"llmModel": "test-model"', '== 本机偏好 ==\n来源: 本地服务', '"autoResume": true', '[page] [connection] ready on port']) {
      expect(saved, part).toContain(part);
    }
    await shot('02b-settings-logs');
  });

  it('creates a host', async () => {
    await page.go('#/hosts');
    await page.click('button', '新建虚拟主播');
    await hashIs(/^#\/hosts\/new$/);
    await page.fill('主播名称', '小美');
    await page.waitFor(`H.find('field', '主播音色')?.value`, 'a voice');
    await shot('03-host-editor');
    await page.click('button', '创建主播');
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

  it('the server killed while live, the automatic resume off: one reload, a new server, the session marked failed and announced, nothing stored lost', async () => {
    expect((await program.api('PUT', '/api/preferences', { autoResume: false })).status).toBe(200);
    const refused = program.count('[resume] server-died: 409 disabled');
    const stored = async () => {
      const [products, rules, room, scripts] = await Promise.all(
        ['/api/products', '/api/rules', `/api/rooms/${ids.room}`, `/api/rooms/${ids.room}/scripts`].map(async (p) => (await program.api('GET', p)).json),
      );
      // The room's own record; its live status, last session and last broadcast are what the kill changes.
      const { displayStatus: _status, lastSession: _session, lastBroadcast: _broadcast, ...own } = room as Record<string, unknown>;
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
    await waitText('直播已意外结束', 'the broken session shown');
    await waitText('原因:程序异常退出', 'why it broke, in the record\'s words for a crash');
    // Announced: the bell's alert, the system notification and the two beeps.
    await page.waitFor(`document.querySelector('button[aria-label="通知,1 条未读告警"]') !== null`, 'an unread alert');
    await program.waitLog('[notify] Tovanne Dari 直播异常', notified + 1);
    await page.waitFor(`(window.__qnTones ?? []).filter((f) => f === 880).length === 2`, 'two 880 Hz beeps');
    await page.click('button', '通知,1 条未读告警');
    await waitText('直播已意外结束:程序异常退出', 'the alert in the bell');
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
    // The program asked, and the server said why not.
    await program.waitLog('[resume] server-died: 409 disabled', refused + 1);
    expect((await program.api('PUT', '/api/preferences', { autoResume: true })).status).toBe(200);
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

// A broadcast that ended unexpectedly starts again by itself, whatever the window shows: the
// program asks the server it started again, or the first server after it was itself killed and
// started again; a new session continues the one that ended, and the records say so.
describe('a broadcast that heals itself', () => {
  type Entry = { seq: number; at: number; kind: string; detail: Record<string, unknown> };
  type Record_ = { previousSessionId: string; nextSessionId: string; events: Entry[] };
  const record = async (id: string) => (await wholeRecord((m, path) => program.api<Record_>(m, path), id)).json;

  // After a server of the program's went away: the page's connection to the new one, the live
  // events from it, and the first sentence spoken there (with the time it came).
  async function speakingAgain(connected: number) {
    await program.waitLog('[page] [connection] ready on port ', connected + 1);
    // Only what the new server sends counts (the old one is gone by now).
    const mark = events.all.length;
    await connectEvents();
    return events.next('speaking.sentence', mark, 30_000);
  }

  // The session that continues ended (by reason): linked both ways, its end a crash, the new one's
  // resume entry naming the reason.
  async function continued(ended: string, reason: string, room = ids.room) {
    const now = await current();
    expect(now.state).toBe('running');
    expect(now.roomId).toBe(room);
    expect(now.sessionId).not.toBe(ended);
    const next = await record(now.sessionId);
    expect(next.previousSessionId).toBe(ended);
    expect(next.events.filter((e) => e.kind === 'autoresume').map((e) => e.detail)).toEqual([
      expect.objectContaining({ previousSessionId: ended, reason, count: expect.any(Number) }),
    ]);
    const last = await record(ended);
    expect(last.nextSessionId).toBe(now.sessionId);
    expect(last.events.filter((e) => e.kind === 'end').map((e) => e.detail.reason)).toEqual(['crash']);
    expect(await sessionStatus(ended, room)).toMatchObject({ status: 'failed', failReason: '程序异常退出' });
    return now;
  }

  it('the server killed while live: the room speaks again with no click, as a new session linked to the one that ended', async () => {
    await goLive();
    const live = await current();
    // A broadcast that never spoke a sentence is not resumed: killed once one is stored (on a
    // loaded machine the first clip can take seconds after the start).
    await until(async () => {
      const sessions = (await program.api<{ id: string; sentences: number }[]>('GET', `/api/rooms/${ids.room}/sessions`)).json;
      return (sessions.find((x) => x.id === live.sessionId)?.sentences ?? 0) > 0;
    }, 'a sentence of the session stored');
    const server = serverOf(program.pid);
    const connected = program.count('[page] [connection] ready on port ');
    const resumed = program.count('[resume] server-died: 200 resumed');
    const notified = program.count('[notify] Tovanne Dari 直播异常');
    const killedAt = performance.timeOrigin + performance.now();
    process.kill(server, 'SIGKILL');
    const spoken = await speakingAgain(connected);
    console.log(`[whole] the server killed while live: speaking again after ${Math.round(spoken.at - killedAt)} ms`);
    expect(spoken.at - killedAt).toBeLessThan(30_000);
    expect(serverOf(program.pid)).not.toBe(server);
    await continued(live.sessionId, 'server-died');
    // Announced natively: the log and a system notification with the server's message.
    await program.waitLog('[resume] server-died: 200 resumed: 已自动复播 (第 1 次)：程序异常退出后已恢复直播', resumed + 1);
    await program.waitLog('[notify] Tovanne Dari 直播异常', notified + 1);
    // The reloaded page shows the room live again.
    await page.waitFor(`document.body.innerText.includes('● LIVE')`, 'the console live again');
    await shot('17-resumed-after-server-killed');
  });

  it('the program killed and started again: the room speaks again with no click', async () => {
    const live = await current();
    expect(live.state).toBe('running');
    const pid = program.pid;
    const server = serverOf(pid);
    const resumed = program.count('[resume] desktop-restarted: 200 resumed');
    const connected = program.count('[page] [connection] ready on port ');
    process.kill(pid, 'SIGKILL');
    // Its server goes by its own watch; the operator starts the program again.
    await until(() => !alive(server) || undefined, 'its server gone by its own watch');
    program.start();
    const started = performance.timeOrigin + performance.now();
    page = await program.follow(program.ports().length + 1, frameShown);
    const spoken = await speakingAgain(connected);
    console.log(`[whole] the program killed and started again: speaking again ${Math.round(spoken.at - started)} ms after its start`);
    expect(spoken.at - started).toBeLessThan(30_000);
    await continued(live.sessionId, 'desktop-restarted');
    await program.waitLog('[resume] desktop-restarted: 200 resumed: 已自动复播 (第 2 次)：程序异常退出后已恢复直播', resumed + 1);
    await page.go(`#/rooms/${ids.room}/live`);
    await page.waitFor(`document.body.innerText.includes('● LIVE')`, 'the console live');
    await shot('18-resumed-after-program-killed');
  });

  it("the operator's stop, then the server killed: nothing resumes", async () => {
    // The console's own stop (its request names no reason: the operator's).
    expect((await program.api('POST', `/api/rooms/${ids.room}/stop`)).status).toBe(200);
    const stopped = (await program.api<{ id: string; status: string }[]>('GET', `/api/rooms/${ids.room}/sessions`)).json[0]!;
    expect(stopped.status).toBe('ended');
    const server = serverOf(program.pid);
    const connected = program.count('[page] [connection] ready on port ');
    const refused = program.count('[resume] server-died: 409 not_unexpected');
    process.kill(server, 'SIGKILL');
    await program.waitLog('[resume] server-died: 409 not_unexpected: 上一场直播是正常结束的（手动下播），不自动复播', refused + 1);
    await program.waitLog('[page] [connection] ready on port ', connected + 1);
    expect((await current()).state).toBe('idle');
    expect((await record(stopped.id)).events.filter((e) => e.kind === 'end').map((e) => e.detail.reason)).toEqual(['operator']);
  });

  it("the server killed right after a resumed room's first sentence: the broadcast resumes again (and a paused one came back paused)", async () => {
    // A room of its own, made like the first one (the cap counts a room's resumes, and the
    // first room's are nearly used up): its hosts, products and scripts.
    const like = (await program.api<{ hostIds: string[]; loopMode: string; products: { id: string; isFocus: boolean }[] }>('GET', `/api/rooms/${ids.room}`)).json;
    const made = await program.api<{ id: string }>('POST', '/api/rooms', { name: '复播之后', hostIds: like.hostIds, loopMode: like.loopMode });
    expect(made.status).toBe(201);
    const room = made.json.id;
    expect((await program.api('PUT', `/api/rooms/${room}/products`, like.products.map((p) => ({ productId: p.id, isFocus: p.isFocus })))).status).toBe(200);
    const scripts = (await program.api<{ productId: string; lines: { type: string; text: string }[] }[]>('GET', `/api/rooms/${ids.room}/scripts`)).json;
    for (const s of scripts) {
      expect((await program.api('PUT', `/api/rooms/${room}/scripts/${s.productId}`, { lines: s.lines.map(({ type, text }) => ({ type, text })) })).status).toBe(200);
    }
    const started = await program.api<{ sessionId: string }>('POST', `/api/rooms/${room}/start`, { output: 'phone' });
    expect(started.status).toBe(200);
    await page.go(`#/rooms/${room}/live`);
    await until(async () => {
      const sessions = (await program.api<{ id: string; sentences: number }[]>('GET', `/api/rooms/${room}/sessions`)).json;
      return (sessions.find((x) => x.id === started.json.sessionId)?.sentences ?? 0) > 0;
    }, 'a sentence of the session stored');
    // The operator pauses it; the server is killed: it comes back paused.
    await page.click('button', '暂停播报');
    await page.waitFor(`H.text('[data-testid="now-speaking"]') === '已暂停播报'`, 'paused');
    const first = '[resume] server-died: 200 resumed: 已自动复播 (第 1 次)：程序异常退出后已恢复直播';
    const second = '[resume] server-died: 200 resumed: 已自动复播 (第 2 次)：程序异常退出后已恢复直播';
    const [firsts, seconds] = [program.count(first), program.count(second)];
    const silent = program.count('[resume] server-died: 409 silent');
    let connected = program.count('[page] [connection] ready on port ');
    process.kill(serverOf(program.pid), 'SIGKILL');
    await program.waitLog(first, firsts + 1);
    await program.waitLog('[page] [connection] ready on port ', connected + 1);
    await connectEvents();
    const back = await current();
    expect(back).toMatchObject({ state: 'running', roomId: room, paused: true, sentences: 0 });
    await page.waitFor(`document.body.innerText.includes('已暂停') && H.text('[data-testid="now-speaking"]') === '已暂停播报'`, 'the console paused');
    // Paused, it takes no product; the console still names the one it goes on with and its host.
    expect(back.productId).not.toBe('');
    await page.waitFor(
      `document.querySelector('.qn-live__product.is-current')?.dataset.product === ${JSON.stringify(back.productId)} && H.text('[aria-label="当前主播"] b')`,
      'the product it goes on with marked, and its host',
    );
    await shot('19-resumed-paused');

    // Let go on, it speaks its first sentence; the server is killed the moment the socket tells
    // of it: that sentence was stored before, so the broadcast resumes again.
    const mark = events.all.length;
    await page.click('button', '继续播报');
    await page.ready('button', '暂停播报');
    expect((await current()).paused).toBe(false);
    await events.next('speaking.sentence', mark, 30_000).catch(async (err) => {
      throw new Error(`${err}: ${JSON.stringify(await current())} ${JSON.stringify(events.all.slice(mark).map((e) => e.type))}\n${program.err().slice(-3000)}`);
    });
    connected = program.count('[page] [connection] ready on port ');
    process.kill(serverOf(program.pid), 'SIGKILL');
    await program.waitLog(second, seconds + 1);
    expect(program.count('[resume] server-died: 409 silent')).toBe(silent);
    await speakingAgain(connected);
    const now = await continued(back.sessionId, 'server-died', room);
    expect(now.paused).toBe(false);
    expect((await record(back.sessionId)).previousSessionId).toBe(started.json.sessionId);
    expect((await program.api('POST', `/api/rooms/${room}/stop`)).status).toBe(200);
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

// Nothing ends a broadcast without an answer: an update's switch waits for the operator, and a
// quit nobody answers (a signal) stops the room as the operator's stop does.
describe('an update and a signal while live', () => {
  it('a room started during a slow download keeps speaking until the operator answers; then it ends and the program relaunches into the new version', async () => {
    expect((await current()).state).toBe('idle');
    feed.offer('99.0.0', join(program.home, 'feed'));
    feed.holdDownloads();
    // The banner checks when the page loads.
    const loads = page.loads;
    await page.cdp.send('Page.reload');
    await until(() => page.loads > loads || undefined, 'the page reloaded');
    await page.waitFor(`(H.text('[data-testid="update-banner"]') ?? '').includes('v99.0.0')`, 'the banner');
    await page.click('button', '立即更新');
    await until(() => feed.held > 0 || undefined, 'the download halfway');
    await page.waitFor(`/更新中 \\d+%/.test(H.text('[data-testid="update-banner"]') ?? '')`, 'the progress');
    // Asked at the click: nothing was live. A room goes live while the download runs.
    await goLive();
    const live = await current();
    const server = serverOf(program.pid);
    feed.release();

    await program.waitLog('[updater] version 99.0.0 was not switched to: a room is live');
    await page.ready('button', '结束直播并更新', '直播进行中');
    await shot('18-update-asks-while-live');
    // Nobody answers: the same server, the room on air and speaking, nothing switched.
    const said = (await current()).sentences;
    await until(async () => (await current()).sentences >= said + 3 || undefined, 'the room speaking on while the question waits');
    expect(serverOf(program.pid)).toBe(server);
    expect((await current()).sessionId).toBe(live.sessionId);
    expect(readlinkSync(join(program.root, 'current'))).toBe('quillon-installed');

    // The operator answers: the room is stopped through the API, then the switch and the relaunch.
    const copies = program.ports().length;
    await page.click('button', '结束直播并更新', '直播进行中');
    page = await program.follow(copies + 1, frameShown);
    expect(readlinkSync(join(program.root, 'current'))).toBe('quillon-99.0.0');
    expect(readlinkSync(`/proc/${program.pid}/exe`)).toBe(join(program.root, 'quillon-99.0.0', 'quillon'));
    expect(await sessionStatus(live.sessionId)).toMatchObject({ status: 'ended' });
  });

  it('SIGTERM while live: no question, the room stopped as the operator would ("ended"), the program gone within 15 s', async () => {
    await goLive();
    const live = await current();
    const pid = program.pid;
    const server = serverOf(pid);
    const sent = Date.now();
    process.kill(pid, 'SIGTERM');
    await until(() => !alive(pid) || undefined, 'the program gone', 30_000);
    const took = Date.now() - sent;
    console.log(`[whole] SIGTERM while live: the program gone after ${took} ms`);
    expect(took).toBeLessThan(15_000);
    expect(program.err()).toContain(`[app] quitting unattended: the live room ${ids.room} was stopped`);
    // The next start finds that session ended, not failed.
    await until(() => !alive(server) || undefined, 'its server gone by its own watch');
    program.start();
    page = await program.follow(program.ports().length + 1, frameShown);
    expect(await sessionStatus(live.sessionId)).toMatchObject({ status: 'ended' });
    // Quitting is an orderly end however it came: the new copy found no sign of a kill.
    expect(program.count('[resume] the last copy of the program ended without quitting')).toBe(1);
  });
});
