// The start-up notices against the real server: a damaged settings file is moved aside at the
// server's start and the page says so under the top bar until "知道了" dismisses it; a dismissal
// that fails keeps the notice; a dismissed one stays gone after a reload. Many copies (a disk that
// damaged file after file) give the newest few strips and the number of the rest, not a page of
// strips.
import { readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cloudPassword, cloudPhone, World } from '../harness/harness';

let world: World;
let many: World;
beforeAll(async () => {
  world = await World.create({ deferServer: true });
  writeFileSync(join(world.home.configDir, 'config.json'), '{"llmModel": "test-model", ');
  await world.startServer();
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
});
afterAll(async () => {
  await Promise.all([world?.close(), many?.close()]);
});

describe('start-up notices', () => {
  it('shows what the server mended, keeps it when its dismissal fails, and drops it for good when dismissed', async () => {
    const { page } = world;
    const copies = readdirSync(world.home.configDir).filter((f) => f.startsWith('config.json.damaged-'));
    expect(copies).toHaveLength(1);
    const shots: string[] = [];
    for (const [width, height] of [
      [1280, 820],
      [960, 640],
    ]) {
      await page.setViewportSize({ width, height });
      await world.open('#/');
      const strip = page.getByRole('region', { name: '启动提示' });
      await expect.poll(() => strip.textContent()).toContain('设置文件无法读取');
      expect(await strip.textContent()).toContain(join(world.home.configDir, copies[0]));
      // Under the top bar, over the pages.
      const [bar, box, main] = await Promise.all(['.qn-topbar', '.qn-notices', 'main.qn-main'].map((s) => page.locator(s).boundingBox()));
      expect(box!.y).toBeGreaterThanOrEqual(bar!.y + bar!.height);
      expect(main!.y).toBeGreaterThanOrEqual(box!.y + box!.height);
      const shot = `/tmp/quillon-notices-${width}x${height}.png`;
      await page.screenshot({ path: shot });
      shots.push(shot);
    }
    await page.setViewportSize({ width: 1280, height: 820 });

    // The server cannot dismiss it: the error beside it, the notice stays.
    const refuse = async (route: Route) => {
      if (route.request().method() !== 'DELETE') return route.continue();
      await route.fulfill({ status: 500, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"error":"服务暂时不可用"}' });
    };
    await page.route('**/api/notices/*', refuse);
    const strip = page.getByRole('region', { name: '启动提示' });
    await strip.getByRole('button', { name: '知道了' }).click();
    await expect.poll(() => strip.getByRole('alert').textContent()).toBe('服务暂时不可用');
    expect(await strip.getByTestId('notice').count()).toBe(1);
    expect((await world.api.call<unknown[]>('GET', '/api/notices')).json).toHaveLength(1);
    await page.unroute('**/api/notices/*', refuse);

    await strip.getByRole('button', { name: '知道了' }).click();
    await expect.poll(() => strip.count()).toBe(0);
    expect((await world.api.call<unknown[]>('GET', '/api/notices')).json).toEqual([]);
    // The reloaded page reads them again once connected: nothing.
    const read = page.waitForResponse((r) => r.request().method() === 'GET' && r.url().endsWith('/api/notices'));
    await page.reload();
    expect(await (await read).json()).toEqual([]);
    await expect.poll(() => page.locator('[data-page="HomePage"]').count()).toBe(1);
    expect(await strip.count()).toBe(0);
    expect(shots).toHaveLength(2);
    expect(world.pageErrors).toEqual([]);
  });
});

describe('many start-up notices', () => {
  it('shows the newest three and the number of the rest, and lets the next in when one is dismissed', async () => {
    many = await World.create({ deferServer: true });
    const dir = many.home.configDir;
    // Forty copies an earlier start could not tell of, and a settings file damaged now.
    for (let i = 0; i < 40; i++) writeFileSync(join(dir, `config.json.damaged-20250301T10${String(i).padStart(2, '0')}00Z`), '{');
    writeFileSync(join(dir, 'config.json'), '{"llmModel": ');
    await many.startServer();
    await many.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const listed = (await many.api.call<{ id: string }[]>('GET', '/api/notices')).json;
    expect(listed).toHaveLength(41);

    const { page } = many;
    await page.setViewportSize({ width: 960, height: 640 });
    await many.open('#/');
    const strip = page.getByRole('region', { name: '启动提示' });
    await expect.poll(() => strip.getByTestId('notice').count()).toBe(3);
    expect(await strip.getByTestId('notices-more').textContent()).toBe('还有 38 条');
    // The newest copies, the last the start found.
    const shownIds = () => strip.getByTestId('notice').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-notice')));
    expect(await shownIds()).toEqual(['config-20250301T103900Z', 'config-20250301T103800Z', 'config-20250301T103700Z']);
    // Three strips and a line, under the top bar and over the page.
    const [bar, box, main] = await Promise.all(['.qn-topbar', '.qn-notices', 'main.qn-main'].map((s) => page.locator(s).boundingBox()));
    expect(box!.y).toBeGreaterThanOrEqual(bar!.y + bar!.height);
    expect(main!.y).toBeGreaterThanOrEqual(box!.y + box!.height);
    expect(box!.height).toBeLessThan(640 / 2);
    await page.screenshot({ path: '/tmp/quillon-notices-many-960x640.png' });

    await strip.getByRole('button', { name: '知道了' }).first().click();
    await expect.poll(() => strip.getByTestId('notices-more').textContent()).toBe('还有 37 条');
    expect(await shownIds()).toEqual(['config-20250301T103800Z', 'config-20250301T103700Z', 'config-20250301T103600Z']);
    const left = (await many.api.call<{ id: string }[]>('GET', '/api/notices')).json.map((n) => n.id);
    expect(left).toHaveLength(40);
    expect(left).not.toContain('config-20250301T103900Z');
    expect(many.pageErrors).toEqual([]);
  });
});
