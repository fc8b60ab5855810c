// The update banner in Chromium against the real server, with the desktop program's updater
// played by the fake bridge: "稍后" survives a reload, a refused package leaves the server
// running, and while a room is live "立即更新" asks first, shows the download's progress with the
// room still live, stops the room only once the download is verified, and switches (after which
// the desktop program relaunches by itself).
import { afterEach, describe, expect, it } from 'vitest';
import { ROOM_LIVE_REFUSAL } from '../../web/src/update/service';
import { cloudPassword, cloudPhone, eventually, makeShop, World } from '../harness/harness';

let world: World | undefined;
afterEach(async () => {
  await world?.close();
  world = undefined;
});

const offer = () => ({ version: '1.0.25', currentVersion: '1.0.24', body: '更快的启动' });

describe('update banner', () => {
  it('"稍后" survives a reload; a refused package shows its text and the server keeps running', async () => {
    world = await World.create({
      handlers: {
        updater_check: offer,
        updater_download: () => {
          throw '更新包校验失败: 更新包的签名不符';
        },
      },
    });
    const w = world;
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    await w.open();
    const banner = w.page.getByTestId('update-banner');
    await expect.poll(() => banner.textContent()).toBe('发现新版本 v1.0.25 · 更快的启动立即更新稍后');
    // Every check sends the one install id.
    const id = w.bridge.calls.find((c) => c.name === 'updater_check')?.args.installId;
    expect(String(id)).toMatch(/^[0-9a-f-]{36}$/);

    await banner.getByRole('button', { name: '立即更新' }).click();
    await expect.poll(() => banner.textContent()).toContain(' · 更新包校验失败: 更新包的签名不符');
    expect(await banner.getByRole('button', { name: '立即更新' }).isVisible()).toBe(true);
    expect(w.bridge.names()).not.toContain('stop_sidecar');
    expect(w.bridge.names()).not.toContain('updater_install');
    expect(w.bridge.names()).not.toContain('app_relaunch');
    expect(w.server?.exited).toBe(false);

    await banner.getByRole('button', { name: '稍后' }).click();
    expect(await banner.count()).toBe(0);
    const checks = () => w.bridge.names().filter((n) => n === 'updater_check').length;
    const before = checks();
    await w.page.reload();
    await expect.poll(checks).toBeGreaterThan(before);
    await w.page.getByTestId('live-pill').waitFor();
    await new Promise((r) => setTimeout(r, 300));
    expect(await w.page.getByTestId('update-banner').count()).toBe(0);
    expect(w.bridge.calls.filter((c) => c.name === 'updater_check').every((c) => c.args.installId === id)).toBe(true);
    expect(w.pageErrors).toEqual([]);
  });

  it('while a room is live it asks first, ends the room only after the download, then switches', async () => {
    let release: () => void = () => {};
    let liveAtSwitch = '';
    const w: World = await World.create({
      handlers: {
        updater_check: offer,
        updater_install: async () => {
          liveAtSwitch = (await w.api.call<{ state: string }>('GET', '/api/live/current')).json.state;
          // The desktop program relaunches by itself after the switch.
          await w.bridge.handle('app_relaunch', {});
          return null;
        },
        updater_download: async () => {
          await w.bridge.emit(w.page, 'updater-progress', { event: 'Started', contentLength: 1000 });
          await w.bridge.emit(w.page, 'updater-progress', { event: 'Progress', chunkLength: 500 });
          await new Promise<void>((r) => (release = r));
          await w.bridge.emit(w.page, 'updater-progress', { event: 'Progress', chunkLength: 500 });
          await w.bridge.emit(w.page, 'updater-progress', { event: 'Finished' });
          return null;
        },
      },
    });
    world = w;
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const shop = await makeShop(w.api);
    const start = await w.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    await eventually(async () => ((await w.api.call<{ state: string }>('GET', '/api/live/current')).json.state === 'running' ? true : undefined), 'running');

    await w.open();
    await expect.poll(() => w.page.getByTestId('live-pill').textContent()).toBe('直播中');
    const banner = w.page.getByTestId('update-banner');
    await banner.getByRole('button', { name: '立即更新' }).click();
    const dialog = w.page.getByRole('dialog', { name: '直播进行中' });
    await expect.poll(() => dialog.isVisible()).toBe(true);
    // Drawn as a dialog (its style sheets are loaded): a box in the middle of the window.
    await expect.poll(async () => { const b = await dialog.boundingBox(); return !!b && b.x > 200 && b.x + b.width < 1080; }).toBe(true);
    expect(w.bridge.names()).not.toContain('updater_download');
    await dialog.getByRole('button', { name: '结束直播并更新' }).click();

    // While the download runs the room stays live: a failed download would end nothing.
    await expect.poll(() => banner.textContent()).toContain('更新中 50%');
    const live = await w.api.call<{ state: string }>('GET', '/api/live/current');
    expect(live.json.state).toBe('running');
    expect(w.bridge.calls.find((c) => c.name === 'updater_download')?.args).toEqual({ version: '1.0.25' });
    release();
    await expect.poll(() => w.relaunches).toBe(1);
    expect(liveAtSwitch).not.toBe('running');
    expect(w.bridge.calls.find((c) => c.name === 'updater_install')?.args).toEqual({ version: '1.0.25' });
    expect(w.bridge.names()).not.toContain('stop_sidecar');
    // The session's record says the update ended it (so it is never resumed by itself): asked of
    // the server that ran it (the relaunch starts another, which opens the account's own records).
    const sessionId = (start.json as { sessionId: string }).sessionId;
    const record = await w.servers[0].call<{ events: { kind: string; detail: { reason?: string } }[] }>('GET', `/api/sessions/${sessionId}/record`);
    expect(record.json.events.filter((e) => e.kind === 'end').map((e) => e.detail.reason)).toEqual(['update']);
    expect(w.pageErrors).toEqual([]);
  });

  it('asks again about the room that went live during the download when the one agreed to had ended, and ends only that after the answer', async () => {
    let release: () => void = () => {};
    let liveAtSwitch = '';
    const w: World = await World.create({
      handlers: {
        updater_check: offer,
        updater_install: async () => {
          liveAtSwitch = (await w.api.call<{ state: string }>('GET', '/api/live/current')).json.state;
          // The desktop program's own refusal while a room is live.
          if (liveAtSwitch === 'running') throw ROOM_LIVE_REFUSAL;
          await w.bridge.handle('app_relaunch', {});
          return null;
        },
        updater_download: async () => {
          await w.bridge.emit(w.page, 'updater-progress', { event: 'Started', contentLength: 1000 });
          await new Promise<void>((r) => (release = r));
          await w.bridge.emit(w.page, 'updater-progress', { event: 'Finished' });
          return null;
        },
      },
    });
    world = w;
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const shop = await makeShop(w.api);
    // Room B: the same products and host, a line each.
    const b = (await w.api.call<{ id: string }>('POST', '/api/rooms', { name: '早场', loopMode: 'sequence', hostIds: [shop.host] })).json.id;
    await w.api.call('PUT', `/api/rooms/${b}/products`, shop.products.map((productId) => ({ productId, isFocus: false })));
    for (const p of shop.products) expect((await w.api.call('PUT', `/api/rooms/${b}/scripts/${p}`, { lines: [{ type: 'intro', text: '早场的开场' }] })).status).toBe(200);
    const current = async () => (await w.api.call<{ state: string; roomId: string }>('GET', '/api/live/current')).json;
    const running = (room: string) => eventually(async () => ((await current()).state === 'running' && (await current()).roomId === room ? true : undefined), `${room} running`);
    const startA = await w.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(startA.status, startA.text).toBe(200);
    await running(shop.room);

    await w.open();
    await expect.poll(() => w.page.getByTestId('live-pill').textContent()).toBe('直播中');
    const banner = w.page.getByTestId('update-banner');
    const dialog = w.page.getByRole('dialog', { name: '直播进行中' });
    await banner.getByRole('button', { name: '立即更新' }).click();
    await dialog.getByRole('button', { name: '结束直播并更新' }).click();
    await expect.poll(() => banner.textContent()).toContain('更新中 0%');

    // During the download the operator stops room A and starts room B.
    expect((await w.api.call('POST', `/api/rooms/${shop.room}/stop`)).status).toBe(200);
    await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
    const startB = await w.api.call('POST', `/api/rooms/${b}/start`, {});
    expect(startB.status, startB.text).toBe(200);
    await running(b);
    release();

    // Asked again, now about B, which stays on air until the answer; no error in the banner.
    await expect.poll(() => dialog.isVisible()).toBe(true);
    expect(await banner.textContent()).not.toContain('该直播间没有在直播');
    expect((await current()).roomId).toBe(b);
    expect(w.bridge.names()).not.toContain('updater_install');
    await w.page.screenshot({ path: '/tmp/quillon-update-asked-again.png' });
    await dialog.getByRole('button', { name: '结束直播并更新' }).click();
    await expect.poll(() => banner.textContent()).toContain('更新中 0%');
    release();
    await expect.poll(() => w.relaunches).toBe(1);
    expect(liveAtSwitch).not.toBe('running');
    // B's record says the update ended it; A's says the operator did: asked of the server that ran
    // them (the relaunch starts another, which opens the account's own records).
    const ends = async (sessionId: string) =>
      (await w.servers[0].call<{ events: { kind: string; detail: { reason?: string } }[] }>('GET', `/api/sessions/${sessionId}/record`)).json.events
        .filter((e) => e.kind === 'end')
        .map((e) => e.detail.reason);
    expect(await ends((startB.json as { sessionId: string }).sessionId)).toEqual(['update']);
    expect(await ends((startA.json as { sessionId: string }).sessionId)).toEqual(['operator']);
    expect(w.pageErrors).toEqual([]);
  });
});
