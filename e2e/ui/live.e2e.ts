// The live store in the frame against the real server: the live pill follows the socket
// through a server that is killed and comes back with a new port and token (the page reloads
// once, never with two sockets open), and a health problem of a live room raises its alert in
// the bell, the health pill and the health panel, with a system notification; a room with no
// sound (the audio system did not start) does the same from its first health check.
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { cloudPassword, cloudPhone, eventually, makeShop, World } from '../harness/harness';

let world: World | undefined;
afterEach(async () => {
  await world?.close();
  world = undefined;
});

// Counts the page's WebSockets: made, open now, most open at once.
async function countSockets(page: Page) {
  await page.context().addInitScript(() => {
    const Native = window.WebSocket;
    const stats = { made: 0, open: 0, maxOpen: 0 };
    (window as unknown as { __qnSockets: typeof stats }).__qnSockets = stats;
    window.WebSocket = class extends Native {
      constructor(url: string | URL, protocols?: string | string[]) {
        super(url, protocols);
        stats.made++;
        let counted = false;
        this.addEventListener('open', () => {
          counted = true;
          stats.open++;
          stats.maxOpen = Math.max(stats.maxOpen, stats.open);
        });
        this.addEventListener('close', () => {
          if (counted) stats.open--;
          counted = false;
        });
      }
    } as typeof WebSocket;
  });
  return () => page.evaluate(() => (window as unknown as { __qnSockets: { made: number; open: number; maxOpen: number } }).__qnSockets);
}

describe('live store', () => {
  it('the live pill follows the socket through a server that is killed and comes back', async () => {
    world = await World.create();
    const w = world;
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const { page, bridge } = w;
    const sockets = await countSockets(page);
    // The first socket waits for the test before it reaches the server.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.routeWebSocket(/\/ws\?token=/, async (ws) => {
      await held;
      ws.connectToServer();
    });
    const pill = page.getByTestId('live-pill');
    await w.open();
    await expect.poll(() => pill.textContent()).toBe('连接中…');
    release();
    await expect.poll(() => pill.textContent()).toBe('未开播');

    // Killed: the socket drops and the pill says so while it keeps trying.
    const loads: string[] = [];
    page.on('load', () => loads.push(page.url()));
    await w.server!.kill();
    await expect.poll(() => pill.textContent()).toBe('未连接');
    const tried = (await sockets()).made;
    await expect.poll(async () => (await sockets()).made, { timeout: 10_000 }).toBeGreaterThan(tried + 1);

    // The same connection announced again changes nothing.
    await bridge.emit(page, 'sidecar-ready', w.servers[0].connection);
    // The supervisor's new server: another port and token, one reload, and the pill is back.
    const s = await w.startServer();
    await bridge.emit(page, 'sidecar-ready', s.connection);
    await expect.poll(() => pill.textContent(), { timeout: 20_000 }).toBe('未开播');
    await page.waitForTimeout(500);
    expect(loads).toHaveLength(1);
    expect((await sockets()).maxOpen).toBe(1);
    expect(bridge.names().filter((n) => n === 'get_connection').length).toBeGreaterThanOrEqual(2);
    expect(w.pageErrors).toEqual([]);
  });

  it('a server killed under a live room, twice: each end told once, kept across reloads and a restart of the program, named as the record names a crash', async () => {
    world = await World.create();
    const w = world;
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    await w.server!.kill();
    await w.startServer();
    const shop = await makeShop(w.api);
    const { page, bridge } = w;
    // From each document's start, what the window holds after every change of its elements:
    // the frame with an empty main area, or with something in it (before the frame: nothing).
    await page.context().addInitScript(() => {
      const seen: string[] = ((window as unknown as { __qnShown: string[] }).__qnShown = []);
      new MutationObserver(() => {
        const main = document.querySelector('.qn-main');
        const shown = main ? (main.childElementCount > 0 ? 'page' : 'empty') : '';
        if (shown !== '' && seen[seen.length - 1] !== shown) seen.push(shown);
      }).observe(document, { childList: true, subtree: true });
    });
    const consoleHash = `#/rooms/${shop.room}/live`;
    const goLive = async () => {
      const start = await w.api.call('POST', `/api/rooms/${shop.room}/start`, {});
      expect(start.status, start.text).toBe(200);
      await expect.poll(() => page.getByText('● LIVE').isVisible(), { timeout: 20_000 }).toBe(true);
    };
    const killed = async () => {
      const loads = new Promise<void>((r) => page.once('load', () => r()));
      await w.restartServer();
      await loads;
      await expect.poll(() => page.getByRole('region', { name: '本场状态' }).textContent(), { timeout: 20_000 }).toContain('原因:程序异常退出');
      expect(await page.getByRole('region', { name: '本场状态' }).getByRole('heading').textContent()).toBe('直播已意外结束');
    };
    const bellEntries = async (p: Page = page) => {
      await p.getByRole('button', { name: /^通知/ }).click();
      const list = p.getByRole('region', { name: '最近告警' });
      await expect.poll(() => list.isVisible()).toBe(true);
      const texts = await list.getByRole('listitem').allTextContents();
      await p.keyboard.press('Escape');
      return texts;
    };

    await w.open(consoleHash);
    await goLive();
    await killed();
    await expect.poll(() => page.getByRole('button', { name: '通知,1 条未读告警' }).isVisible()).toBe(true);
    expect(await bellEntries()).toEqual([expect.stringMatching(/^直播已意外结束:程序异常退出/)]);
    // The page after the kill: once the frame is drawn its main area is never blank.
    expect(await page.evaluate(() => (window as unknown as { __qnShown: string[] }).__qnShown)).toEqual(['page']);

    await goLive();
    await killed();
    await expect.poll(() => page.getByRole('button', { name: '通知,1 条未读告警' }).isVisible()).toBe(true);
    const two = await bellEntries();
    expect(two).toEqual([expect.stringMatching(/^直播已意外结束:程序异常退出/), expect.stringMatching(/^直播已意外结束:程序异常退出/)]);
    await page.reload();
    await expect.poll(() => page.getByRole('region', { name: '本场状态' }).isVisible(), { timeout: 20_000 }).toBe(true);
    expect(await bellEntries()).toEqual(two);
    const stored = (await w.api.call<{ status: string; failReason: string }[]>('GET', `/api/rooms/${shop.room}/sessions`)).json;
    expect(stored.map((x) => x.failReason)).toEqual(['程序异常退出', '程序异常退出']);
    expect(bridge.calls.filter((c) => c.name === 'notification_send')).toHaveLength(2);
    // The room card and home name the broadcast that died in the same words, never "开播失败".
    await w.open('#/rooms');
    const card = page.locator(`[data-room="${shop.room}"]`);
    await expect.poll(() => card.locator('.qn-room__status').textContent()).toBe('意外结束');
    await card.getByRole('button', { name: '查看原因' }).click();
    expect(await card.getByRole('note').textContent()).toContain('程序异常退出');
    for (const [width, height] of [[960, 640], [1280, 820]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: `/tmp/quillon-died-rooms-${width}x${height}.png` });
    }
    await w.open('#/');
    const recent = page.getByRole('table', { name: '最近直播间' });
    await expect.poll(() => recent.getByRole('row').nth(1).textContent()).toContain('意外结束');
    for (const [width, height] of [[960, 640], [1280, 820]]) {
      await page.setViewportSize({ width, height });
      await recent.scrollIntoViewIfNeeded();
      await page.screenshot({ path: `/tmp/quillon-died-home-${width}x${height}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 820 });

    // The program restarts: a new server, and a new window whose tab has a storage of its own on
    // the same web profile. Its bell lists both ends, read, and tells neither again.
    await w.server!.kill();
    await w.startServer();
    const next = await page.context().newPage();
    await page.close();
    await next.goto(w.ui.url + consoleHash);
    await expect.poll(() => next.getByRole('region', { name: '本场状态' }).isVisible(), { timeout: 20_000 }).toBe(true);
    await expect.poll(() => next.getByRole('button', { name: '通知', exact: true }).isVisible()).toBe(true);
    expect(await bellEntries(next)).toEqual(two);
    await next.screenshot({ path: '/tmp/quillon-live-bell-after-restart.png' });
    expect(bridge.calls.filter((c) => c.name === 'notification_send')).toHaveLength(2);
    expect(w.pageErrors).toEqual([]);
  });

  it('a health problem raises its alert in the bell, the health pill and the health panel', async () => {
    world = await World.create();
    const w = world;
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const shop = await makeShop(w.api);
    const start = await w.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    await eventually(async () => ((await w.api.call<{ state: string }>('GET', '/api/live/current')).json.state === 'running' ? true : undefined), 'running');

    const { page, bridge } = w;
    await w.open(`#/rooms/${shop.room}/live`);
    const pill = page.getByTestId('live-pill');
    await expect.poll(() => pill.textContent()).toBe('直播中');
    expect(await pill.getAttribute('href')).toBe(`#/rooms/${shop.room}/live`);
    const panel = page.getByRole('region', { name: '直播健康状态' });
    await expect.poll(() => panel.isVisible()).toBe(true);
    const health = page.getByRole('link', { name: /^直播健康:/ });
    await expect.poll(() => health.isVisible()).toBe(true);

    // Speech fails from now on: the server reports "tts_failing", critical.
    w.cloud.speechFailStatus = 429;
    w.speech.failStatus = 429;
    const bell = page.getByRole('button', { name: /^通知,\d+ 条未读告警$/ });
    await expect.poll(() => bell.isVisible(), { timeout: 60_000 }).toBe(true);
    const status = panel.getByRole('status');
    expect(await status.getAttribute('data-level')).toBe('critical');
    expect(await status.textContent()).toContain('直播异常');
    const row = panel.locator('[data-code="tts_failing"]');
    await expect.poll(() => row.count()).toBe(1);
    const message = (await row.textContent()) ?? '';
    expect(message).toContain('语音合成持续失败');
    expect(await health.getAttribute('data-level')).toBe('critical');
    expect(await health.getAttribute('aria-label')).toContain(message.trim());

    const sent = bridge.calls.filter((c) => c.name === 'notification_send');
    expect(sent.length).toBeGreaterThanOrEqual(1);
    expect(sent[0].args.title).toBe('Tovanne Dari 直播异常');
    expect(sent.some((c) => String(c.args.body).includes('语音合成持续失败'))).toBe(true);

    await bell.click();
    const list = page.getByRole('region', { name: '最近告警' });
    await expect.poll(() => list.locator('[data-code="tts_failing"]').count()).toBe(1);
    await expect.poll(() => page.getByRole('button', { name: '通知', exact: true }).isVisible()).toBe(true);

    w.cloud.speechFailStatus = 0;
    w.speech.failStatus = 0;
    const stop = await w.api.call('POST', `/api/rooms/${shop.room}/stop`);
    expect(stop.status).toBe(200);
    await expect.poll(() => pill.textContent(), { timeout: 20_000 }).toBe('未开播');
    // A normal stop is no unexpected end.
    expect(bridge.calls.filter((c) => c.name === 'notification_send' && String(c.args.body).startsWith('直播已意外结束'))).toEqual([]);
    expect(w.pageErrors).toEqual([]);
  });

  it('a room on a server whose audio system did not start: its check says why, the console, the bell and a notification say critical', async () => {
    world = await World.create({ deferServer: true });
    const w = world;
    // No audio driver SDL can open: the server plays through its silent stand-in.
    await w.startServer({ SDL_AUDIODRIVER: 'no-such-driver' });
    await eventually(() => (w.api.stderr.includes('audio: 音频输出初始化失败，改用静音播放器: ') ? true : undefined), 'the stand-in');
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const shop = await makeShop(w.api);
    const check = await w.api.call<{ checks: { code: string; level: string; message: string }[] }>(
      'POST',
      `/api/rooms/${shop.room}/preflight`,
      { output: 'pc', deviceId: 'fake-default' },
    );
    expect(check.json.checks.find((c) => c.code === 'device')).toEqual({
      code: 'device',
      level: 'warn',
      message: '音频系统没有启动,声音不会输出到任何设备,开播后直播间会没有声音;请检查声卡或虚拟声卡,然后重新启动程序',
    });
    const start = await w.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);

    const { page, bridge } = w;
    await w.open(`#/rooms/${shop.room}/live`);
    const panel = page.getByRole('region', { name: '直播健康状态' });
    const row = panel.locator('[data-code="audio_unavailable"]');
    await expect.poll(() => row.count()).toBe(1);
    const message = (await row.textContent()) ?? '';
    expect(message).toContain('音频系统没有启动，直播间没有声音');
    expect(await panel.getByRole('status').getAttribute('data-level')).toBe('critical');
    // The top bar follows the live store's paced view, which tells the change at its next beat.
    const health = page.getByRole('link', { name: /^直播健康:/ });
    await expect.poll(() => health.getAttribute('data-level')).toBe('critical');
    const bell = page.getByRole('button', { name: /^通知,\d+ 条未读告警$/ });
    await expect.poll(() => bell.isVisible()).toBe(true);
    await expect
      .poll(() => bridge.calls.filter((c) => c.name === 'notification_send' && String(c.args.body).includes('音频系统没有启动')).length)
      .toBe(1);

    const stop = await w.api.call('POST', `/api/rooms/${shop.room}/stop`);
    expect(stop.status).toBe(200);
    expect(w.pageErrors).toEqual([]);
  });
});
