// The home page and the rooms page against the real server: first with nothing in it, then with
// a live room, an ended one, a ready one, a planned draft and a draft whose scripts are being
// written.
import type { Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chatReply, chooseOption, cloudPassword, cloudPhone, eventually, makeShop, script, World, type ServerProcess } from '../harness/harness';

let world: World;
beforeAll(async () => {
  world = await World.create({ width: 1440, height: 1000 });
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
});
afterAll(async () => {
  await world?.close();
});

const shownPage = () => world.page.evaluate(() => document.querySelector('[data-page]')?.getAttribute('data-page'));
// Today at hour:minute in the browser's zone.
const todayAt = (hour: number, minute: number) => world.page.evaluate(([h, m]) => new Date().setHours(h, m, 0, 0), [hour, minute]);

async function readyRoom(s: ServerProcess, name: string, products: string[], host: string, plannedAt = 0): Promise<string> {
  const room = await s.call<{ id: string }>('POST', '/api/rooms', { name, loopMode: 'sequence', hostIds: [host], plannedAt });
  await s.call('PUT', `/api/rooms/${room.json.id}/products`, products.map((productId) => ({ productId, isFocus: false })));
  for (const p of products) {
    const set = await s.call('PUT', `/api/rooms/${room.json.id}/scripts/${p}`, { lines: [{ type: 'intro', text: `${name}的开场` }] });
    if (set.status !== 200) throw new Error(set.text);
  }
  return room.json.id;
}

const liveState = async (s: ServerProcess) => (await s.call<{ state: string }>('GET', '/api/live/current')).json.state;

describe('an empty server', () => {
  it('shows dashes, the hint and flat bars on the home page', async () => {
    const { page } = world;
    await world.open('#/');
    const tiles = page.getByRole('region', { name: '今日数据' });
    await expect.poll(() => tiles.locator('.qn-home__tile-value').allTextContents(), { timeout: 15_000 }).toEqual(['—', '—', '—', '1,500']);
    expect(await tiles.getByText('开播后这里会显示数据').isVisible()).toBe(true);
    const bars = page.getByRole('region', { name: '近 7 天开播时长' }).getByRole('img');
    await expect.poll(() => bars.count()).toBe(7);
    expect(await bars.evaluateAll((bs) => bs.map((b) => getComputedStyle(b).height))).toEqual(Array(7).fill('2px'));
    expect(await page.locator('.qn-home__dates span').last().textContent()).toBe('今天');
    expect(await page.getByRole('region', { name: '最近直播间区域' }).count()).toBe(0);
    expect(await page.getByRole('region', { name: '正在直播' }).textContent()).toContain('当前没有在直播');
    expect(await page.textContent('body')).not.toContain('NaN');
    await world.open('#/rooms');
    await expect.poll(() => page.getByText('还没有直播间').isVisible(), { timeout: 15_000 }).toBe(true);
    // The empty state's button sits under its text, in the middle.
    const middle = (sel: string) => page.locator(sel).evaluate((e) => (r => r.left + r.width / 2)(e.getBoundingClientRect()));
    const [text, button] = [await middle('.qn-rooms__empty .qn-empty'), await middle('.qn-rooms__empty .qn-btn')];
    expect(Math.abs(text - button)).toBeLessThan(2);
    expect(world.pageErrors).toEqual([]);
  });
});

describe('a shop with rooms', () => {
  const ids: Record<string, string> = {};
  let release: () => void = () => {};

  beforeAll(async () => {
    const s = world.api;
    const shop = await makeShop(s);
    // No picture from outside: the first product's address would be fetched as the cover.
    const all = await s.call<{ id: string }[]>('GET', '/api/products');
    const first = all.json.find((p) => p.id === shop.products[0]);
    expect((await s.call('PUT', `/api/products/${shop.products[0]}`, { ...first, image: '' })).status).toBe(200);
    ids.live = shop.room; // 晚场好物
    ids.ended = await readyRoom(s, '早场清仓', shop.products, shop.host);
    ids.ready = await readyRoom(s, 'Morning Picks', [shop.products[0]], shop.host);
    const planned = await todayAt(23, 15);
    ids.draft = (await s.call<{ id: string }>('POST', '/api/rooms', { name: '周末草稿', loopMode: 'sequence', hostIds: [], plannedAt: planned })).json.id;

    // A session that ended, then the live one.
    expect((await s.call('POST', `/api/rooms/${ids.ended}/start`, {})).status).toBe(200);
    await eventually(async () => ((await liveState(s)) === 'running' ? true : undefined), 'running');
    await s.call('POST', `/api/rooms/${ids.ended}/stop`);
    await eventually(async () => ((await liveState(s)) === 'idle' ? true : undefined), 'stopped');
    expect((await s.call('POST', `/api/rooms/${ids.live}/start`, {})).status).toBe(200);
    await eventually(async () => ((await liveState(s)) === 'running' ? true : undefined), 'running');

    // A room whose scripts are being written until the test lets the model answer.
    const gate = new Promise<void>((r) => (release = r));
    const held = async () => {
      await gate;
      return { body: chatReply(script()) };
    };
    world.model.on('POST', '/v1/chat/completions', held);
    world.cloud.on('POST', '/api/v1/model-gateway/v1/chat/completions', held);
    ids.writing = (await s.call<{ id: string }>('POST', '/api/rooms', { name: '写稿中', loopMode: 'sequence', hostIds: [shop.host] })).json.id;
    await s.call('PUT', `/api/rooms/${ids.writing}/products`, [{ productId: shop.products[0], isFocus: false }]);
    expect((await s.call('POST', `/api/rooms/${ids.writing}/scripts/generate`)).status).toBe(202);
  });
  afterAll(() => release());

  const card = (name: string) => world.page.getByRole('article', { name });
  const cardNames = () => world.page.locator('.qn-room .qn-room__name').allTextContents();

  it('lists the rooms with their badges, filters and search', async () => {
    const { page } = world;
    // Opened afresh: the page loads its schedule when it opens.
    await world.open('#/settings');
    await expect.poll(shownPage, { timeout: 15_000 }).toBe('SettingsPage');
    await world.open('#/rooms');
    await expect.poll(cardNames, { timeout: 15_000 }).toHaveLength(5);
    const badge = (name: string) => card(name).locator('.qn-room__status').textContent();
    expect(await badge('晚场好物')).toBe('直播中');
    expect(await badge('早场清仓')).toBe('已结束');
    expect(await badge('Morning Picks')).toBe('待开播');
    expect(await badge('周末草稿')).toBe('草稿');
    expect(await card('晚场好物').getByRole('button', { name: '进入中控台' }).isVisible()).toBe(true);
    expect(await card('早场清仓').getByRole('button', { name: '复播' }).isVisible()).toBe(true);
    expect(await card('早场清仓').textContent()).toContain('共 1 场');
    expect(await card('Morning Picks').locator('.qn-room__sub').textContent()).toBe('1 个商品 · 1 句话术');
    expect(await card('周末草稿').textContent()).toContain('未选主播');

    await chooseOption(page, '按状态筛选', '草稿');
    await expect.poll(cardNames).toEqual(expect.arrayContaining(['周末草稿']));
    expect((await cardNames()).every((n) => ['周末草稿', '写稿中'].includes(n))).toBe(true);
    await chooseOption(page, '按状态筛选', '全部状态');
    await chooseOption(page, '按主播筛选', '小美');
    await expect.poll(async () => (await cardNames()).includes('周末草稿')).toBe(false);
    // Back to the empty choice.
    await chooseOption(page, '按主播筛选', '全部主播');
    await expect.poll(async () => (await cardNames()).includes('周末草稿')).toBe(true);
    await page.getByRole('searchbox', { name: '搜索直播间' }).fill('  morning ');
    await expect.poll(cardNames).toEqual(['Morning Picks']);
    await page.getByRole('searchbox', { name: '搜索直播间' }).fill('没有这个');
    await expect.poll(() => page.getByText('没有符合条件的直播间。').isVisible()).toBe(true);
    await page.getByRole('searchbox', { name: '搜索直播间' }).fill('');
    await expect.poll(cardNames).toHaveLength(5);
  });

  it('shows the schedule in the week and the month', async () => {
    const { page } = world;
    const cal = page.getByRole('region', { name: '直播排期' });
    const today = cal.locator('.qn-cal__cell.is-today');
    await expect.poll(() => today.locator('.qn-cal__pill').allTextContents()).toContain('23:15 周末草稿');
    const pills = await today.locator('.qn-cal__pill').allTextContents();
    expect(pills.some((p) => / 晚场好物$/.test(p))).toBe(true);
    expect(pills.some((p) => / 早场清仓$/.test(p))).toBe(true);
    expect(await today.locator('.qn-cal__pill.is-live').allTextContents()).toEqual([pills.find((p) => p.endsWith('晚场好物'))]);
    expect(await cal.getByRole('gridcell').count()).toBe(7);
    await page.screenshot({ path: 'node_modules/.e2e-shots/rooms-week.png' });

    await cal.getByRole('button', { name: '下一周' }).click();
    await expect.poll(() => cal.locator('.qn-cal__cell.is-today').count()).toBe(0);
    expect(await cal.locator('.qn-cal__pill').count()).toBe(0);
    await cal.getByRole('button', { name: '今天' }).click();
    await cal.getByRole('button', { name: '展开整月' }).click();
    await expect.poll(() => cal.getByRole('gridcell').count()).toBe(42);
    expect(await cal.getByRole('button', { name: '下个月' }).isVisible()).toBe(true);
    await expect.poll(() => cal.locator('.qn-cal__cell.is-today .qn-cal__pill').allTextContents()).toContain('23:15 周末草稿');
    const now = new Date();
    expect(await cal.locator('.qn-cal__title').textContent()).toBe(`${now.getFullYear()} 年 ${now.getMonth() + 1} 月`);
    await cal.getByRole('button', { name: '收起为本周' }).click();
    await expect.poll(() => cal.getByRole('gridcell').count()).toBe(7);

    await cal.locator('.qn-cal__pill', { hasText: '周末草稿' }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/rooms/${ids.draft}/start`);
    await page.goBack();
    await expect.poll(shownPage).toBe('RoomsPage');
  });

  it("opens a past session's record from its pill and the live one's console, and shows the names whole at both sizes", async () => {
    const { page } = world;
    const hash = () => page.evaluate(() => location.hash);
    const [ended] = (await world.api.call<{ id: string }[]>('GET', `/api/rooms/${ids.ended}/sessions`)).json;
    // A room with a longer name, planned for today (a draft: it is deleted again at the end).
    const long = await world.api.call<{ id: string }>('POST', '/api/rooms', { name: '秋冬保暖羽绒服专场', loopMode: 'sequence', hostIds: [], plannedAt: await todayAt(22, 0) });
    const cal = page.getByRole('region', { name: '直播排期' });
    const pills = cal.locator('.qn-cal__cell.is-today .qn-cal__pill');
    try {
      for (const [width, height] of [
        [1280, 820],
        [960, 640],
      ]) {
        await page.setViewportSize({ width, height });
        // Opened afresh (from another page), so that it reads the schedule with the new room.
        await world.open('#/settings');
        await expect.poll(shownPage, { timeout: 15_000 }).toBe('SettingsPage');
        await world.open('#/rooms');
        await expect.poll(() => pills.allTextContents(), { timeout: 15_000 }).toHaveLength(4);
        expect(await pills.allTextContents()).toContain('22:00 秋冬保暖羽绒服专场');
        // Each pill's words show whole: nothing is cut off at its side or its foot.
        const cut = await pills.evaluateAll((els) =>
          els.filter((el) => [el, ...el.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight)).map((el) => el.textContent),
        );
        expect(cut, `${width}`).toEqual([]);
        await cal.screenshot({ path: `node_modules/.e2e-shots/rooms-calendar-${width}x${height}.png` });
      }
      // A session that is over opens its record; the live one its console.
      await pills.filter({ hasText: '早场清仓' }).click();
      await expect.poll(hash).toBe(`#/rooms/${ids.ended}/sessions/${ended.id}`);
      await expect.poll(shownPage).toBe('SessionRecordPage');
      await page.goBack();
      await expect.poll(shownPage).toBe('RoomsPage');
      await pills.filter({ hasText: '晚场好物' }).click();
      await expect.poll(hash).toBe(`#/rooms/${ids.live}/live`);
    } finally {
      await world.api.call('DELETE', `/api/rooms/${long.json.id}`);
      await page.setViewportSize({ width: 1440, height: 1000 });
      // The rooms page as the next test finds it: read afresh, without that room.
      await world.open('#/settings');
      await expect.poll(shownPage).toBe('SettingsPage');
      await world.open('#/rooms');
    }
    expect(world.pageErrors).toEqual([]);
  });

  it('keeps a live room and a room being written, and deletes after asking', async () => {
    const { page } = world;
    await expect.poll(cardNames).toHaveLength(5);
    await card('晚场好物').getByRole('button', { name: '更多操作' }).click();
    expect(await card('晚场好物').getByRole('menuitem', { name: '删除' }).isDisabled()).toBe(true);
    expect(await card('晚场好物').getByText('直播中不能删除,请先关闭直播').isVisible()).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => card('晚场好物').getByRole('menu').count()).toBe(0);

    // The server refuses: its words show and the room stays.
    await card('写稿中').getByRole('button', { name: '更多操作' }).click();
    // A double click: its second click lands on the confirm in the item's place, and selects nothing there.
    await card('写稿中').getByRole('menuitem', { name: '删除' }).dblclick();
    expect(await card('写稿中').getByText('删除「写稿中」及其话术和场次记录?').isVisible()).toBe(true);
    expect(await page.evaluate(() => String(window.getSelection()))).toBe('');
    await card('写稿中').getByRole('button', { name: '确认删除' }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('直播间话术正在生成,请稍后再删除');
    expect(await card('写稿中').count()).toBe(1);

    // Cancel, then delete.
    await card('周末草稿').getByRole('button', { name: '更多操作' }).click();
    await card('周末草稿').getByRole('menuitem', { name: '删除' }).click();
    await card('周末草稿').getByRole('button', { name: '取消' }).click();
    expect(await card('周末草稿').count()).toBe(1);
    await card('周末草稿').getByRole('button', { name: '更多操作' }).click();
    await card('周末草稿').getByRole('menuitem', { name: '删除' }).click();
    await card('周末草稿').getByRole('button', { name: '确认删除' }).click();
    await expect.poll(() => card('周末草稿').count()).toBe(0);
    // The schedule is read again: the deleted room's pill goes with it.
    const cal = page.getByRole('region', { name: '直播排期' });
    await expect.poll(() => cal.locator('.qn-cal__pill', { hasText: '周末草稿' }).count()).toBe(0);
    // The next good load clears the error.
    expect(await page.getByRole('alert').count()).toBe(0);
    expect((await world.api.call('GET', `/api/rooms/${ids.draft}`)).status).toBe(404);
    expect(world.pageErrors).toEqual([]);
  });

  it('shows the live room, today and the recent rooms with their next step on the home page', async () => {
    const { page } = world;
    // A draft without products is the newest room.
    ids.bare = (await world.api.call<{ id: string }>('POST', '/api/rooms', { name: '空草稿', loopMode: 'sequence', hostIds: [] })).json.id;
    await world.open('#/');
    const liveCard = page.getByRole('region', { name: '正在直播' });
    await expect.poll(() => liveCard.textContent(), { timeout: 15_000 }).toContain('● LIVE');
    expect(await liveCard.getByRole('link', { name: '进入直播间' }).getAttribute('href')).toBe(`#/rooms/${ids.live}/live`);

    const tiles = page.getByRole('region', { name: '今日数据' });
    await expect.poll(() => tiles.locator('.qn-home__tile-value').nth(2).textContent()).toBe('2 场');
    expect(await tiles.locator('.qn-home__tile-value').first().textContent()).toMatch(/^\d+ 时 \d+ 分$/);
    expect(await tiles.getByText('开播后这里会显示数据').count()).toBe(0);

    const bars = page.getByRole('region', { name: '近 7 天开播时长' }).getByRole('img');
    expect(await bars.count()).toBe(7);
    const colours = await bars.evaluateAll((bs) => bs.map((b) => getComputedStyle(b).backgroundColor));
    expect(colours.slice(0, 6)).toEqual(Array(6).fill('rgb(210, 210, 215)'));
    expect(colours[6]).toBe('rgb(201, 75, 10)');
    expect(await bars.last().getAttribute('aria-label')).toMatch(/ 开播 [\d.]+ 小时$/);

    const table = page.getByRole('table', { name: '最近直播间' });
    await expect.poll(() => table.getByRole('row').count()).toBe(6);
    // The row's action, in its last cell (the last session's start links to its record).
    const action = (room: string) => table.getByRole('row').filter({ hasText: room }).getByRole('cell').last().getByRole('link');
    expect(await action('空草稿').textContent()).toBe('继续编辑');
    expect(await action('空草稿').getAttribute('href')).toBe(`#/rooms/${ids.bare}/edit/products`);
    expect(await action('晚场好物').textContent()).toBe('进入中控台');
    expect(await action('早场清仓').textContent()).toBe('复播');
    expect(await action('Morning Picks').textContent()).toBe('开播');
    // The lead host's name comes with the host list, a read of its own that may still be on its way.
    await expect.poll(() => table.getByRole('row').filter({ hasText: '晚场好物' }).textContent()).toContain('小美');

    const status = page.getByRole('region', { name: '连接状态' });
    const row = (name: string) => status.locator(`[data-row="${name}"]`);
    expect(await row('本地服务').textContent()).toContain('已连接');
    expect(await row('云端账号').textContent()).toContain(`已登录 ${cloudPhone}`);
    expect(await row('巨量百应').locator('.qn-badge').textContent()).toBe('未打开');
    expect(await row('巨量百应').getByRole('link', { name: '去登录' }).getAttribute('href')).toBe('#/products/buyin');
    expect(await row('虚拟声卡').locator('.qn-badge').textContent()).toBe('未安装');
    // The two cards side by side end at one height.
    const bottom = async (name: string) => {
      const b = (await page.getByRole('region', { name }).boundingBox())!;
      return [Math.round(b.y), Math.round(b.y + b.height)];
    };
    const [statusTop, statusBottom] = await bottom('连接状态');
    const [shortcutsTop, shortcutsBottom] = await bottom('快捷入口');
    expect(shortcutsTop).toBe(statusTop);
    expect(shortcutsBottom).toBe(statusBottom);
    await page.screenshot({ path: 'node_modules/.e2e-shots/home.png' });
    expect(await page.textContent('body')).not.toContain('NaN');
    expect(world.pageErrors).toEqual([]);
  });

  it('tells a failed read on the home page apart from no data yet, and reads again', async () => {
    const { page } = world;
    let failing = true;
    const fail = async (route: Route) => {
      if (!failing) return route.continue();
      await route.fulfill({ status: 500, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"error":"数据库正忙"}' });
    };
    const reads = ['**/api/dashboard', '**/api/buyin/status'];
    for (const r of reads) await page.route(r, fail);
    try {
      for (const [width, height] of [
        [1280, 820],
        [960, 640],
      ]) {
        await page.setViewportSize({ width, height });
        await world.open('#/rooms');
        await world.open('#/');
        const failure = page.getByTestId('read-failure');
        await expect.poll(() => failure.textContent(), { timeout: 15_000 }).toBe('今日数据和巨量百应状态读取失败:数据库正忙重新读取');
        const tiles = page.getByRole('region', { name: '今日数据' });
        expect(await tiles.locator('.qn-home__tile-value').allTextContents()).toEqual(['—', '—', '—', '1,500']);
        expect(await page.getByText('开播后这里会显示数据').count()).toBe(0);
        const row = page.getByRole('region', { name: '连接状态' }).locator('[data-row="巨量百应"]');
        expect(await row.locator('.qn-badge').textContent()).toBe('读取失败');
        await page.screenshot({ path: `node_modules/.e2e-shots/home-read-failed-${width}x${height}.png` });
      }

      failing = false;
      await page.getByTestId('read-failure').getByRole('button', { name: '重新读取' }).click();
      const tiles = page.getByRole('region', { name: '今日数据' });
      await expect.poll(() => tiles.locator('.qn-home__tile-value').nth(2).textContent()).toBe('2 场');
      expect(await page.getByTestId('read-failure').count()).toBe(0);
      const row = page.getByRole('region', { name: '连接状态' }).locator('[data-row="巨量百应"]');
      expect(await row.locator('.qn-badge').textContent()).toBe('未打开');
      expect(await page.getByRole('table', { name: '最近直播间' }).getByRole('row').count()).toBe(6);
    } finally {
      for (const r of reads) await page.unroute(r, fail);
      await page.setViewportSize({ width: 1440, height: 1000 });
    }
    expect(world.pageErrors).toEqual([]);
  });

  // Rooms started and stopped outside the page (here through the API; a resume and the automatic
  // stop take the same road): the recent rooms follow the live loop as the top bar does.
  it('follows a stop and a start made outside the page in the recent rooms, without a reload', async () => {
    const { page } = world;
    await world.open('#/');
    const table = page.getByRole('table', { name: '最近直播间' });
    const row = (room: string) => table.getByRole('row').filter({ hasText: room });
    const badge = (room: string) => row(room).locator('.qn-badge').textContent();
    const action = (room: string) => row(room).getByRole('cell').last().getByRole('link').textContent();
    await expect.poll(() => badge('晚场好物'), { timeout: 15_000 }).toBe('直播中');
    expect(await badge('Morning Picks')).toBe('待开播');
    await page.evaluate(() => ((window as unknown as { __samePage: boolean }).__samePage = true));

    expect((await world.api.call('POST', `/api/rooms/${ids.live}/stop`)).status).toBe(200);
    await expect.poll(() => badge('晚场好物'), { timeout: 15_000 }).toBe('已结束');
    expect(await action('晚场好物')).toBe('复播');
    await expect.poll(() => page.getByRole('region', { name: '正在直播' }).textContent()).toContain('当前没有在直播');

    expect((await world.api.call('POST', `/api/rooms/${ids.ready}/start`, {})).status).toBe(200);
    await expect.poll(() => badge('Morning Picks'), { timeout: 15_000 }).toBe('直播中');
    expect(await action('Morning Picks')).toBe('进入中控台');
    expect(await badge('晚场好物')).toBe('已结束');
    await expect.poll(() => page.getByRole('region', { name: '正在直播' }).textContent()).toContain('● LIVE');
    await page.screenshot({ path: 'node_modules/.e2e-shots/home-follows-live.png' });
    expect(await page.evaluate(() => (window as unknown as { __samePage?: boolean }).__samePage)).toBe(true);
    expect(world.pageErrors).toEqual([]);
  });
});
