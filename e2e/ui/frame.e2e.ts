// The frame of a signed-in user against the real server: the top bar, the rail, the hash
// routes and their redirects.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { atBothSizes, cloudPassword, cloudPhone, World } from '../harness/harness';

let world: World;
beforeAll(async () => {
  world = await World.create();
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
});
afterAll(async () => {
  await world?.close();
});

const hash = () => world.page.evaluate(() => location.hash);
const historyLength = () => world.page.evaluate(() => history.length);
const current = () =>
  world.page.evaluate(() => Array.from(document.querySelectorAll('[aria-current="page"]')).map((e) => e.getAttribute('aria-label')));
const shownPage = () => world.page.evaluate(() => document.querySelector('[data-page]')?.getAttribute('data-page'));

describe('the frame', () => {
  it('shows the top bar and the navigation rail', async () => {
    const { page } = world;
    await world.open();
    await expect.poll(() => page.getByTestId('live-pill').textContent()).toBe('未开播');
    expect(await page.getByTestId('live-pill').getAttribute('href')).toBe('#/rooms');
    await expect.poll(() => page.getByTestId('credit-pill').textContent()).toBe('积分 1,500');
    expect(await page.getByRole('button', { name: '通知' }).isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: `账号 ${cloudPhone}` }).isVisible()).toBe(true);
    expect(await page.getByRole('link', { name: 'Tovanne Dari 首页' }).isVisible()).toBe(true);
    const rail = page.getByRole('navigation', { name: '主导航' });
    expect(await rail.getByRole('link').evaluateAll((ls) => ls.map((l) => [l.getAttribute('aria-label'), l.getAttribute('href')]))).toEqual([
      ['首页', '#/'],
      ['虚拟主播', '#/hosts'],
      ['声音克隆', '#/voices'],
      ['商品管理', '#/products'],
      ['素材空间', '#/materials'],
      ['直播间', '#/rooms'],
    ]);
    expect(await current()).toEqual(['首页']);
    expect(await page.getByRole('main').count()).toBe(1);
    // No title strip outside a Mac.
    expect(await page.locator('.qn-titlebar').count()).toBe(0);
    // Told nothing about the window's drawing (a browser), the cards keep their frosted backdrop.
    await page.locator('.qn-card').first().waitFor();
    expect(
      await page.evaluate(() => [document.documentElement.dataset.compositing, getComputedStyle(document.querySelector('.qn-card')!).backdropFilter]),
    ).toEqual(['gpu', 'blur(24px) saturate(1.6)']);
    // One font stack: the component library's (its widgets and headings) is the page's own.
    const fonts = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return ['--qn-font', '--mantine-font-family', '--mantine-font-family-headings'].map((v) => root.getPropertyValue(v).trim());
    });
    expect(fonts[0]).toContain('Noto Sans CJK SC');
    expect(fonts).toEqual([fonts[0], fonts[0], fonts[0]]);
    // Told that the test knobs are on, as a test build tells it: the live figures the benches read.
    expect(await page.evaluate(() => (window as unknown as { __qnLiveStats?: () => object }).__qnLiveStats?.())).toMatchObject({
      state: 'idle',
      connected: true,
      errors: 0,
      alerts: 0,
    });
    // The bell with nothing yet.
    await page.getByRole('button', { name: '通知' }).click();
    await expect.poll(() => page.getByRole('region', { name: '最近告警' }).textContent()).toContain('暂无告警');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('region', { name: '最近告警' }).count()).toBe(0);
  });

  it('follows the rail and lights its entry', async () => {
    const { page } = world;
    await page.getByRole('navigation', { name: '主导航' }).getByRole('link', { name: '虚拟主播' }).click();
    await expect.poll(shownPage).toBe('HostListPage');
    expect(await current()).toEqual(['虚拟主播']);
    await world.page.evaluate(() => (location.hash = '#/rooms/setup'));
    await expect.poll(shownPage).toBe('AudioSetupPage');
    expect(await current()).toEqual(['直播间']);
    await world.page.evaluate(() => (location.hash = '#/settings'));
    await expect.poll(shownPage).toBe('SettingsPage');
    expect(await current()).toEqual([]);
  });

  it.each([
    ['#/nope', '#/', 'HomePage'],
    ['#/rules', '#/hosts', 'HostListPage'],
    ['#/room', '#/rooms/setup', 'AudioSetupPage'],
  ])('%s leads to %s and leaves no history entry of its own', async (from, to, shown) => {
    const { page } = world;
    await page.evaluate(() => (location.hash = '#/materials'));
    await expect.poll(shownPage).toBe('MaterialsPage');
    const before = await historyLength();
    await page.evaluate((h) => (location.hash = h), from);
    await expect.poll(hash).toBe(to);
    await expect.poll(shownPage).toBe(shown);
    expect(await historyLength()).toBe(before + 1);
    await page.goBack();
    await expect.poll(hash).toBe('#/materials');
    await page.goForward();
    await expect.poll(hash).toBe(to);
  });

  it('opens every page at the top of the main area', async () => {
    const { page } = world;
    await page.setViewportSize({ width: 1280, height: 480 });
    try {
      await world.open('#/settings');
      const main = page.locator('main.qn-main');
      await expect.poll(() => main.evaluate((m) => m.scrollHeight > m.clientHeight + 200)).toBe(true);
      await main.evaluate((m) => m.scrollTo(0, m.scrollHeight));
      expect(await main.evaluate((m) => m.scrollTop)).toBeGreaterThan(200);
      await page.getByRole('navigation', { name: '主导航' }).getByRole('link', { name: '直播间' }).click();
      await expect.poll(shownPage).toBe('RoomsPage');
      expect(await main.evaluate((m) => m.scrollTop)).toBe(0);
      // The page's title shows whole inside the main area.
      const title = await page.locator('main .qn-page__title').first().boundingBox();
      const box = await main.boundingBox();
      expect(title!.y).toBeGreaterThanOrEqual(box!.y);
    } finally {
      await page.setViewportSize({ width: 1280, height: 820 });
    }
  });

  it('opens the account menu and its settings link', async () => {
    const { page } = world;
    await page.evaluate(() => (location.hash = '#/'));
    await page.getByRole('button', { name: `账号 ${cloudPhone}` }).click();
    const menu = page.getByLabel('账号菜单');
    await expect.poll(() => menu.textContent()).toContain('积分余额 1,500 · 已用 500');
    await menu.getByRole('menuitem', { name: '设置' }).click();
    await expect.poll(hash).toBe('#/settings');
    await expect.poll(shownPage).toBe('SettingsPage');
    expect(await page.getByLabel('账号菜单').count()).toBe(0);
    expect(world.pageErrors).toEqual([]);
  });

  it('keeps the balance on one line in the account menu, at both sizes', async () => {
    const { page, cloud } = world;
    cloud.quota = 50_000;
    cloud.usedQuota = 1_200;
    // The distinct lines the text of an element is drawn on.
    const lines = (el: Element) => {
      const r = document.createRange();
      r.selectNodeContents(el);
      return new Set(Array.from(r.getClientRects(), (b) => Math.round(b.top))).size;
    };
    try {
      await atBothSizes(page, async (width, height) => {
        // Loaded afresh, so that the account is read with the new balance.
        await world.open('#/');
        await page.reload();
        await page.getByRole('button', { name: `账号 ${cloudPhone}` }).click();
        const balance = page.getByLabel('账号菜单').getByText(/^积分余额 /);
        await expect.poll(() => balance.textContent()).toBe('积分余额 50,000 · 已用 1,200');
        expect(await balance.evaluate(lines), `${width}`).toBe(1);
        // The menu stays inside the window.
        const box = (await page.getByLabel('账号菜单').boundingBox())!;
        expect(box.x).toBeGreaterThanOrEqual(0);
        expect(box.x + box.width).toBeLessThanOrEqual(width);
        await page.screenshot({ path: `/tmp/quillon-frame-balance-${width}x${height}.png` });
        await page.keyboard.press('Escape');
      });
    } finally {
      cloud.quota = 1500;
      cloud.usedQuota = 500;
      // The next test finds the balance it knows, the menu closed.
      await page.reload();
    }
    expect(world.pageErrors).toEqual([]);
  });

  it('draws the floating layers opaque, also in software drawing where the cards go plain', async () => {
    const { page } = world;
    // The fill of a layer as the window draws it: its background colour's alpha (of the library's
    // drop-down for an element inside one).
    const alpha = (el: Element) => {
      const c = getComputedStyle(el.closest('.mantine-Popover-dropdown') ?? el).backgroundColor;
      const m = /rgba?\(([^)]*)\)/.exec(c);
      const parts = m ? m[1].split(/[\s,/]+/).filter(Boolean) : [];
      return parts.length === 4 ? Number(parts[3]) : parts.length === 3 ? 1 : 0;
    };
    try {
      for (const compositing of ['software', 'gpu']) {
        for (const [width, height] of [
          [1280, 820],
          [960, 640],
        ]) {
          await page.setViewportSize({ width, height });
          await world.open('#/');
          await page.evaluate((c) => (document.documentElement.dataset.compositing = c), compositing);
          await page.getByRole('button', { name: `账号 ${cloudPhone}` }).click();
          const menu = page.getByLabel('账号菜单');
          await expect.poll(() => menu.textContent()).toContain('积分余额');
          expect(await menu.evaluate(alpha), `account menu, ${compositing}`).toBe(1);
          if (compositing === 'software') await page.screenshot({ path: `/tmp/quillon-frame-menu-${width}x${height}.png` });
          await page.keyboard.press('Escape');
          await page.getByRole('button', { name: '通知' }).click();
          const bell = page.getByRole('region', { name: '最近告警' });
          expect(await bell.evaluate(alpha), `bell, ${compositing}`).toBe(1);
          if (compositing === 'software') await page.screenshot({ path: `/tmp/quillon-frame-bell-${width}x${height}.png` });
          await page.keyboard.press('Escape');
          // A select's list of options.
          await world.open('#/settings');
          await page.evaluate((c) => (document.documentElement.dataset.compositing = c), compositing);
          const select = page.getByRole('combobox').first();
          await expect.poll(() => select.isEnabled()).toBe(true);
          await select.click();
          expect(await page.getByRole('listbox').first().evaluate(alpha), `a select's options, ${compositing}`).toBe(1);
          await page.keyboard.press('Escape');
        }
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 820 });
      await page.evaluate(() => (document.documentElement.dataset.compositing = 'gpu'));
    }
    expect(world.pageErrors).toEqual([]);
  });

  it('keeps the frame when a page fails while drawing: the error, a reload, the way home', async () => {
    const { page } = world;
    // From a page that is drawn: a page is drawn once its code has loaded, and the one before
    // stays until then, so a home page still shown would not be drawn anew nor read again.
    await page.evaluate(() => (location.hash = '#/rooms'));
    await expect.poll(shownPage).toBe('RoomsPage');
    // A dashboard answer without its recent rooms makes the home page throw while drawing.
    await page.route('**/api/dashboard', async (route) => {
      const answer = await route.fetch();
      const body = { ...(await answer.json()), recent: null };
      await route.fulfill({ response: answer, body: JSON.stringify(body) });
    });
    const errorsBefore = world.pageErrors.length;
    await world.open('#/');
    const note = page.getByRole('region', { name: '页面出错了' });
    await expect.poll(() => note.count()).toBe(1);
    expect(await note.getByRole('heading', { name: '页面出错了' }).isVisible()).toBe(true);
    expect(await note.getByRole('alert').textContent()).toMatch(/null/);
    expect(await page.getByRole('navigation', { name: '主导航' }).isVisible()).toBe(true);
    expect(await page.getByTestId('live-pill').isVisible()).toBe(true);
    expect(await note.getByRole('link', { name: '返回首页' }).getAttribute('href')).toBe('#/');
    // The error went to the console (the desktop program's log).
    expect(world.pageErrors.slice(errorsBefore).some((e) => e.startsWith('console: 页面出错了:'))).toBe(true);
    await page.screenshot({ path: '/tmp/quillon-frame-page-failed.png' });

    // Another page draws in the same frame; "重新加载" brings the fixed page back.
    await page.getByRole('navigation', { name: '主导航' }).getByRole('link', { name: '直播间' }).click();
    await expect.poll(shownPage).toBe('RoomsPage');
    expect(await note.count()).toBe(0);
    await page.evaluate(() => (location.hash = '#/'));
    await expect.poll(() => note.count()).toBe(1);
    await page.unroute('**/api/dashboard');
    await note.getByRole('button', { name: '重新加载' }).click();
    await expect.poll(shownPage).toBe('HomePage');
    world.pageErrors.splice(errorsBefore);
  });
});

// With the scroll bars of the desktop program's web view, which take their room: a page long
// enough to scroll stands where a short one does.
describe('the main area and its scroll bar', () => {
  let w: World;
  beforeAll(async () => {
    w = await World.create({ scrollbars: true });
    await w.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
  });
  afterAll(async () => {
    await w?.close();
  });

  it('keeps the pages where they are whether or not a scroll bar shows', async () => {
    const { page } = w;
    const main = page.locator('main.qn-main');
    // The page's head from its left to its right edge, and whether the main area scrolls.
    const head = () =>
      main.evaluate((m) => {
        const r = m.querySelector('.qn-page__head')!.getBoundingClientRect();
        return { left: Math.round(r.left), right: Math.round(r.right), scrolls: m.scrollHeight > m.clientHeight };
      });
    await atBothSizes(page, async (width, height) => {
      await w.open('#/hosts');
      await expect.poll(() => page.getByRole('heading', { name: '虚拟主播', level: 1 }).isVisible()).toBe(true);
      const short = await head();
      await w.open('#/settings');
      await expect.poll(async () => (await head()).scrolls).toBe(true);
      const long = await head();
      expect(short.scrolls, `${width}: the short page`).toBe(false);
      expect({ left: long.left, right: long.right }, `${width}`).toEqual({ left: short.left, right: short.right });
      await page.screenshot({ path: `/tmp/quillon-frame-gutter-${width}x${height}.png` });
    });
    expect(w.pageErrors).toEqual([]);
  });
});
