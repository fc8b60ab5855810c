// What the operator reads, against the real server: every page in the product's own words (the
// system's default output, a host's voice by its name, no English term of the code's), the
// console counting what it plays (segments, a segment being the lines spoken as one clip), the
// record's way back saying where it goes, and the live pill while a broadcast the server's death
// ended is being brought back.
import { mkdirSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';
import * as T from '../../web/src/types';
import { chatReply, cloudPassword, cloudPhone, eventually, makeShop, script, World } from '../harness/harness';

let world: World;
let shop: Awaited<ReturnType<typeof makeShop>>;
const shots = '/tmp/quillon-signs-shots';
beforeAll(async () => {
  world = await World.create();
  mkdirSync(shots, { recursive: true });
});
afterAll(async () => {
  await world?.close();
});

const wait = { timeout: 20_000 };
const current = async () => (await world.api.call<T.Current>('GET', '/api/live/current')).json;
const running = () => eventually(async () => ((await current()).state === 'running' ? (await current()).sessionId : undefined), 'running');
const spoken = (id: string) =>
  eventually(async () => {
    const list = (await world.api.call<T.LiveSession[]>('GET', `/api/rooms/${shop.room}/sessions`)).json;
    return list.some((s) => s.id === id && s.sentences > 0) ? true : undefined;
  }, `a sentence of ${id}`);
const stopped = async () => {
  const stop = await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
  expect(stop.status, stop.text).toBe(200);
  await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
};
// The English words of the code that once stood in the pages.
const english = /System audio output device|longanhuan|\bTTS\b|API key|null sink/i;
const pageText = () => world.page.locator('body').innerText();
const drawn = () => world.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

describe('the words the pages use', () => {
  it('names the default output and the voice in the product\'s words, with no English term of the code\'s', async () => {
    const { page } = world;
    // Signed out: the sign-in page.
    await world.open('#/');
    await expect.poll(() => page.getByRole('heading', { name: '欢迎回来' }).isVisible(), wait).toBe(true);
    expect(await pageText()).toContain('登录即可使用,无需配置任何密钥');
    expect(await pageText()).not.toMatch(english);

    await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    await world.server!.kill();
    await world.startServer();
    shop = await makeShop(world.api);
    // The page found again as the new copy of the program would (loaded afresh).
    await page.goto('about:blank');
    // The room's host speaks with a system voice, by its id in the record.
    const host = (await world.api.call<T.ScriptRule[]>('GET', '/api/rules')).json.find((h) => h.id === shop.host)!;
    expect((await world.api.call('PUT', `/api/rules/${shop.host}`, { ...host, voice: 'longanhuan', kind: 'seller' })).status).toBe(200);

    await world.open('#/settings');
    await expect.poll(() => page.getByRole('switch', { name: '意外中断后自动复播' }).isEnabled(), wait).toBe(true);
    const device = page.getByRole('combobox', { name: '默认音频设备', exact: true });
    await device.click();
    expect(await page.getByRole('option').allTextContents()).toContain('系统默认输出（默认）');
    await page.keyboard.press('Escape');
    expect(await page.getByText('提前准备条数', { exact: true }).count()).toBe(1);
    expect(await pageText()).toContain('每个虚拟主播（在「虚拟主播」页编辑）');
    expect(await pageText()).not.toMatch(english);

    await world.open('#/rooms/setup');
    await expect.poll(() => page.locator('.qn-step[data-step="1"]').textContent(), wait).toContain('未检测到虚拟声卡');
    expect(await pageText()).not.toMatch(english);

    // The go-live page, streaming from a phone: the devices to choose from.
    await world.open(`#/rooms/${shop.room}/start`);
    await page.getByRole('radiogroup', { name: '输出方式' }).getByRole('radio', { name: /手机/ }).click();
    const choose = page.getByRole('combobox', { name: '输出设备', exact: true });
    await expect.poll(() => choose.inputValue(), wait).toContain('系统默认输出');
    expect(await pageText()).toContain('手机 · 系统默认输出');
    expect(await pageText()).not.toMatch(english);

    const start = await world.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const session = await running();
    onTestFinished(async () => {
      if ((await current()).state !== 'idle') await stopped();
    });
    await spoken(session);
    await world.open(`#/rooms/${shop.room}/live`);
    const hostCard = page.getByRole('region', { name: '当前主播' });
    await expect.poll(() => hostCard.textContent(), wait).toContain('带货达人 · 龙安欢');
    await page.getByRole('region', { name: '事件日志' }).locator('summary').click();
    await drawn();
    expect(await pageText()).not.toMatch(english);
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await drawn();
      await page.screenshot({ path: `${shots}/console-host-${width}x${height}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 820 });
    expect(world.pageErrors).toEqual([]);
  });

  it('counts clips where it counts clips: four lines spoken as one are 1 条', async () => {
    const { page, api } = world;
    // One product, its four short lines packed into one clip; the rounds the model writes for it
    // during the broadcast are the same four.
    const lines = ['家人们看过来', '这款保温杯', '今天只要三十九', '拍一发二'];
    const chat = [
      [world.model, '/v1/chat/completions'],
      [world.cloud, '/api/v1/model-gateway/v1/chat/completions'],
    ] as const;
    for (const [fake, path] of chat) fake.on('POST', path, () => ({ body: chatReply(lines.map((l) => `卖点｜${l}`).join('\n')) }));
    onTestFinished(() => {
      for (const [fake, path] of chat) fake.on('POST', path, () => ({ body: chatReply(script()) }));
    });
    const one = (await api.call<{ id: string }>('POST', '/api/products', { title: '单品', sellingPoints: '好', price: '39' })).json.id;
    expect((await api.call('PUT', `/api/rooms/${shop.room}/products`, [{ productId: one, isFocus: false }])).status).toBe(200);
    expect((await api.call('PUT', `/api/rooms/${shop.room}/scripts/${one}`, { lines: lines.map((text) => ({ type: '卖点', text })) })).status).toBe(200);
    const start = await api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const session = await running();
    onTestFinished(async () => {
      if ((await current()).state !== 'idle') await stopped();
    });
    await world.open(`#/rooms/${shop.room}/live`);
    const now = page.getByTestId('now-speaking');
    await expect.poll(() => now.textContent(), wait).toContain('家人们看过来');
    // The clip that sounds holds all four lines.
    expect(await now.textContent()).toContain('拍一发二');
    const counts = page.getByRole('region', { name: '正在播报' }).locator('.qn-live__nowhead .qn-muted');
    await expect.poll(() => counts.textContent(), wait).toMatch(/^本场已播 [1-9]\d* 条 · 队列 \d+ 条$/);
    await stopped();
    await world.open(`#/rooms/${shop.room}/sessions/${session}`);
    const totals = page.getByRole('region', { name: '本场汇总' });
    await expect.poll(() => totals.locator('[data-total="播报条数"] dd').first().textContent(), wait).toMatch(/^[\d,]+ 条$/);
    // The record's way back goes to the list of rooms, and says so.
    const back = page.getByRole('link', { name: '返回直播间列表' });
    expect(await back.getAttribute('href')).toBe('#/rooms');
    expect(await page.getByRole('link', { name: '返回直播间', exact: true }).count()).toBe(0);
    expect(world.pageErrors).toEqual([]);
  });

  it('says a broadcast the server\'s death ended is being resumed, not that nothing is live', async () => {
    const { page } = world;
    expect((await world.api.call('PUT', `/api/rooms/${shop.room}/products`, shop.products.map((productId) => ({ productId, isFocus: false })))).status).toBe(200);
    const start = await world.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const session = await running();
    onTestFinished(async () => {
      if ((await current()).state !== 'idle') await stopped();
    });
    await spoken(session);
    await world.open(`#/rooms/${shop.room}/live`);
    const pill = page.getByTestId('live-pill');
    await expect.poll(() => pill.textContent(), wait).toBe('直播中');
    // The server dies and its successor comes up; the page reloads and finds the broadcast to
    // resume, which the desktop program is about to ask for.
    await world.restartServer();
    await expect.poll(() => pill.textContent(), wait).toBe('正在自动复播…');
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await drawn();
      await page.screenshot({ path: `${shots}/resuming-${width}x${height}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 820 });
    const resumed = await world.api.call('POST', '/api/live/autoresume', { reason: 'server-died' });
    expect(resumed.status, resumed.text).toBe(200);
    await expect.poll(() => pill.textContent(), wait).toBe('直播中');
    await stopped();
    // Nothing to resume after a stop: after a reload the pill says nothing is live.
    await page.reload();
    await expect.poll(() => pill.textContent(), wait).toBe('未开播');
    expect(world.pageErrors).toEqual([]);
  });
});
