// The start-up notices against the real server: a damaged settings file is moved aside at the
// server's start and the page says so under the top bar until "知道了" dismisses it; a dismissal
// that fails keeps the notice; a dismissed one stays gone after a reload.
import { readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cloudPassword, cloudPhone, World } from './harness';

let world: World;
beforeAll(async () => {
  world = await World.create({ deferServer: true });
  writeFileSync(join(world.home.configDir, 'config.json'), '{"llmModel": "test-model", ');
  await world.startServer();
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
});
afterAll(async () => {
  await world?.close();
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
