// The go-live page against the real server with SDL's disk driver, whose output device is of
// kind "other": no virtual device, so the phone output is the way on air; the device check
// warns, the start asks to confirm the warnings, and the start lands on the live console.
import type { Request, Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { atBothSizes, cloudPassword, cloudPhone, eventually, makeShop, reachable, World } from '../harness/harness';

let world: World;
let shop: Awaited<ReturnType<typeof makeShop>>;
beforeAll(async () => {
  world = await World.create();
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
  shop = await makeShop(world.api);
});
afterAll(async () => {
  await world?.close();
});

async function choose(label: string, option: string) {
  const { page } = world;
  await page.getByRole('combobox', { name: label, exact: true }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

// Generous: the page loads and the server checks, speech included.
const wait = { timeout: 20_000 };
const current = async () => (await world.api.call<{ state: string; roomId: string }>('GET', '/api/live/current')).json;

describe('go-live page', () => {
  it('checks, plays a test sentence, confirms the warnings and starts with a maximum duration', async () => {
    const { page } = world;
    const preflights: Request[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/preflight')) preflights.push(r);
    });
    await world.open(`#/rooms/${shop.room}/start`);
    const checks = page.getByRole('list', { name: '开播检查结果' });
    const start = page.getByRole('button', { name: '开始播报' });

    // "电脑" without a virtual device: nothing chosen, the device check fails and blocks.
    await expect.poll(() => page.getByText('还没有安装虚拟声卡').isVisible(), wait).toBe(true);
    await expect.poll(() => checks.locator('[data-code="device"]').getAttribute('data-level'), wait).toBe('fail');
    expect(await page.getByText('还不能开播').isVisible()).toBe(true);
    expect(await start.isDisabled()).toBe(true);

    // "手机": the disk device is chosen and the check only warns.
    await page.getByRole('radio', { name: /^手机/ }).click();
    await expect.poll(() => checks.locator('[data-code="device"]').getAttribute('data-level'), wait).toBe('warn');
    await expect.poll(() => start.isEnabled(), wait).toBe(true);
    const body = preflights.at(-1)!.postDataJSON() as { output: string; deviceId: string };
    expect(body.output).toBe('phone');
    expect(body.deviceId).not.toBe('');

    // The test sentence goes through "?play=1" and holds its button after the answer.
    const test = page.getByRole('button', { name: '用主播音色试播一句' });
    const played = page.waitForResponse((r) => r.url().includes('/preflight?play=1'));
    await test.click();
    const answer = (await (await played).json()) as { played: boolean; durationMs: number };
    expect(answer.played).toBe(true);
    expect(await page.getByRole('button', { name: '试播中…' }).isDisabled()).toBe(true);
    await expect.poll(() => test.isEnabled(), { timeout: 20_000 }).toBe(true);

    // 12 hours: the hint names the stop time.
    await choose('最长直播时长', '12 小时');
    expect(await page.getByTestId('stop-hint').textContent()).toMatch(/^预计(今天|明天|\d{2}-\d{2}) \d{2}:\d{2} 自动下播/);

    // The start asks about the warnings and sends nothing until "仍然开播".
    const starts: Request[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith(`/rooms/${shop.room}/start`) && r.method() === 'POST') starts.push(r);
    });
    await expect.poll(() => start.isEnabled()).toBe(true);
    await start.click();
    const dialog = page.getByRole('alertdialog', { name: '确认开播' });
    await expect.poll(() => dialog.isVisible(), wait).toBe(true);
    const last = preflights.at(-1)!;
    const lastChecks = ((await (await last.response())!.json()) as { checks: { code: string; level: string }[] }).checks;
    const n = lastChecks.filter((c) => c.level === 'warn' && c.code !== 'comments').length;
    expect(n).toBeGreaterThanOrEqual(1);
    expect(await dialog.textContent()).toContain(`还有 ${n} 项提醒,仍然开播吗?`);
    expect(starts).toHaveLength(0);

    await dialog.getByRole('button', { name: '仍然开播' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), { timeout: 20_000 }).toBe(`#/rooms/${shop.room}/live`);
    expect(starts).toHaveLength(1);
    const sent = starts[0].postDataJSON() as Record<string, unknown>;
    expect(sent.maxHours).toBe(12);
    expect(sent.output).toBe('phone');
    expect(sent).not.toHaveProperty('voice');
    await eventually(async () => ((await current()).state === 'running' ? true : undefined), 'running');
    // The console says of the loudspeaker what this page offered it as: the phone picks it up.
    const output = page.getByRole('region', { name: '输出' });
    await expect.poll(() => output.textContent(), wait).toContain('就近收音:电脑外放,手机靠近收音');
    expect(await output.textContent()).not.toContain('采集不到');
    // And the live health keeps the warning this page gave: not "正常", no "没有发现问题".
    const health = page.getByRole('region', { name: '直播健康状态' });
    await expect.poll(() => health.getByRole('status').getAttribute('data-level'), wait).toBe('warn');
    expect(await health.locator('[data-code="output_not_captured"]').textContent()).toContain('不是有线输出,声音只会从电脑扬声器播出,手机需要靠近收音');
    expect(await health.textContent()).not.toContain('没有发现问题');
    expect(await page.getByRole('link', { name: /^直播健康:/ }).getAttribute('data-level')).toBe('warn');
    for (const [width, height] of [
      [960, 640],
      [1280, 820],
    ]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => document.querySelector('.qn-main')?.scrollTo(0, 0));
      await page.screenshot({ path: `/tmp/quillon-golive-console-health-${width}x${height}.png` });
    }

    // Back on the page while live: the armed auto-stop and the way to the console.
    await world.open(`#/rooms/${shop.room}/start`);
    await expect.poll(() => page.getByText('本直播间正在直播').isVisible(), wait).toBe(true);
    await expect.poll(() => page.getByText(/^本场将在(今天|明天|\d{2}-\d{2}) \d{2}:\d{2} 自动下播。$/).isVisible(), wait).toBe(true);
    expect(await page.getByRole('link', { name: '进入中控台' }).getAttribute('href')).toBe(`#/rooms/${shop.room}/live`);
    expect(world.pageErrors).toEqual([]);
  });

  it('another room live: no checks, the message and a link to its console', async () => {
    const { page } = world;
    const other = await world.api.call<{ id: string }>('POST', '/api/rooms', { name: '第二场', loopMode: 'sequence', hostIds: [shop.host] });
    await world.open(`#/rooms/${other.json.id}/start`);
    await expect.poll(() => page.getByText('已有直播间在直播,关闭它之后再检查').isVisible(), wait).toBe(true);
    expect(await page.getByRole('link', { name: '中控台', exact: true }).getAttribute('href')).toBe(`#/rooms/${shop.room}/live`);
    expect(await page.locator('input[aria-label="最长直播时长"]').isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '开始播报' }).isDisabled()).toBe(true);
    const stop = await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
    expect(stop.status).toBe(200);
  });

  it('brings the question before the start into view with its buttons, at both sizes', async () => {
    const { page } = world;
    await atBothSizes(page, async (width, height) => {
      await world.open('#/rooms');
      await world.open(`#/rooms/${shop.room}/start`);
      await page.getByRole('radio', { name: /^手机/ }).click();
      const start = page.getByRole('button', { name: '开始播报' });
      await expect.poll(() => start.isEnabled(), wait).toBe(true);
      await start.click();
      const dialog = page.getByRole('alertdialog', { name: '确认开播' });
      await expect.poll(() => dialog.isVisible(), wait).toBe(true);
      await expect.poll(() => reachable(page, '仍然开播'), wait).toBe(true);
      expect(await reachable(page, '取消')).toBe(true);
      await page.screenshot({ path: `/tmp/quillon-golive-confirm-${width}x${height}.png` });
      await dialog.getByRole('button', { name: '取消' }).click();
      await expect.poll(() => dialog.count()).toBe(0);
    });
    expect((await current()).state).toBe('idle');
    expect(world.pageErrors).toEqual([]);
  });

  it('leaves the last room behind when the route changes: its lists and its late check', async () => {
    const { page } = world;
    const bare = (await world.api.call<{ id: string }>('POST', '/api/rooms', { name: '空场', loopMode: 'sequence', hostIds: [] })).json.id;
    const checks = page.getByRole('list', { name: '开播检查结果' });
    await world.open(`#/rooms/${shop.room}/start`);
    await expect.poll(() => checks.count(), wait).toBe(1);

    // A check of this room is under way (its answer ready but held) when the user goes to
    // another room, whose device lists are held too.
    let releaseCheck!: () => void;
    const checkHeld = new Promise<void>((r) => (releaseCheck = r));
    let checkReady!: () => void;
    const ready = new Promise<void>((r) => (checkReady = r));
    const holdCheck = async (route: Route) => {
      const answer = await route.fetch();
      checkReady();
      await checkHeld;
      await route.fulfill({ response: answer });
    };
    await page.route(`**/api/rooms/${shop.room}/preflight*`, holdCheck);
    let releaseDevices!: () => void;
    const devicesHeld = new Promise<void>((r) => (releaseDevices = r));
    const holdDevices = async (route: Route) => {
      await devicesHeld;
      await route.fallback();
    };
    await page.route('**/api/audio/devices', holdDevices);
    const sent: string[] = [];
    const seen = (r: Request) => {
      if (r.url().includes('/preflight')) sent.push(new URL(r.url()).pathname);
    };
    page.on('request', seen);
    await page.getByRole('button', { name: '重新检查' }).click();
    await ready;
    await page.evaluate((id) => (location.hash = `#/rooms/${id}/start`), bare);
    await expect.poll(() => page.locator('.qn-go__roomname').textContent(), wait).toBe('空场');
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    await settle();
    const shown = () => page.locator('[data-page="GoLivePage"]').innerText();
    const before = await shown();
    const late = page.waitForResponse((r) => r.url().includes(`/api/rooms/${shop.room}/preflight`));
    releaseCheck();
    await late;
    await settle();
    // Neither the late answer nor a check from the last room's device lists.
    expect(await shown()).toBe(before);
    expect(sent.filter((p) => p.includes(bare))).toEqual([]);

    releaseDevices();
    await expect.poll(() => sent.filter((p) => p.includes(bare)).length, wait).toBeGreaterThan(0);
    await expect.poll(() => checks.innerText(), wait).not.toBe('');
    page.off('request', seen);
    await page.unroute(`**/api/rooms/${shop.room}/preflight*`, holdCheck);
    await page.unroute('**/api/audio/devices', holdDevices);
  });

  it('with the Douyin console connected, says so instead of asking to connect it', async () => {
    const { page } = world;
    const how = page.getByTestId('comments-how');
    const order = page.getByLabel('开播顺序');
    await world.open(`#/rooms/${shop.room}/start`);
    await expect.poll(() => how.textContent(), wait).toContain('点「连接抖音中控台」');
    expect(await order.textContent()).toContain('连接抖音中控台');
    // Its window beats (a heartbeat counts for 10 s); the next check finds it.
    const beat = await world.api.call('POST', '/api/anchor/heartbeat', { url: 'https://anchor.douyin.com/anchor/dashboard', panelFound: true });
    expect(beat.status, beat.text).toBeLessThan(300);
    await page.getByRole('button', { name: '重新检查' }).click();
    await expect.poll(() => how.textContent(), wait).toBe('抖音中控台已连接:评论会读进来,开始播报后主播就能口播回复。请保持中控台窗口开着。');
    expect(await order.textContent()).not.toContain('连接抖音中控台');
    expect(await page.getByText('抖音中控台已连接', { exact: true }).isVisible()).toBe(true);
  });
});
