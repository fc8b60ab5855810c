// The products page in Chromium against the real server: products listed, typed in, edited with
// a drive picture through the picker and deleted; "清空同步" keeps only the typed-in ones; the
// sync reaches the desktop program's cart command; the embedded Buyin view follows its box
// through the fake bridge, steps aside for a top-bar pop-over and is hidden on leaving the page.
import { mkdirSync } from 'node:fs';
import type { Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { atBothSizes, cloudPassword, cloudPhone, FakeDrive, reachable, World } from '../harness/harness';

const soon = { timeout: 20_000 };
const shots = '/tmp/quillon-products-shots';
const cartURL = 'https://buyin.jinritemai.com/api/anchor/selection_cart_pc_api/card/list?verifyFp=x';

const card = (id: string, title: string) =>
  `{"product_card":{"product_id":"${id}","base_product_info":{"title":"${title}","price":1990}}}`;
const cartAnswer = (cards: string[]) =>
  `{"code":0,"data":{"has_more":false,"cart_view_card":[{"has_more":false,"card_list":[${cards.join(',')}]}]}}`;

let world: World;
beforeAll(async () => {
  world = await World.create({
    height: 900,
    handlers: { buyin_embed: () => null, buyin_embed_hide: () => null, buyin_goto: () => null },
  });
  const drive = new FakeDrive(world.cloud);
  drive.add(['封面.png'], { mime: 'image/png', kind: 'image' });
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
  await world.api.call('POST', '/api/buyin/capture', { url: cartURL, body: cartAnswer([card('11', '保温杯'), card('12', '折叠伞')]) });
  await world.api.call('POST', '/api/products', { id: '', title: '帆布包', sellingPoints: '能装', price: '59', notes: '', image: '' });
});
afterAll(async () => {
  await world?.close();
});

type Stored = { id: string; title: string; price: string; image: string };
const stored = async () => (await world.api.call<Stored[]>('GET', '/api/products')).json;
const rows = () => world.page.locator('tr[data-product]');

describe('products page', () => {
  it('lists, creates, edits with a drive picture, deletes, and purges the synced products', async () => {
    const { page } = world;
    await world.open('#/products');
    await expect.poll(() => page.getByRole('button', { name: '选品车商品 3' }).count(), soon).toBe(1);
    expect(await rows().count()).toBe(3);

    await page.getByRole('textbox', { name: '标题' }).fill('旅行枕');
    await page.getByRole('textbox', { name: '价格' }).fill('39.9');
    await page.getByRole('button', { name: '添加' }).click();
    await expect.poll(() => rows().count(), soon).toBe(4);
    const made = (await stored()).find((p) => p.title === '旅行枕')!;
    expect(made.price).toBe('39.9');

    await rows().filter({ hasText: '旅行枕' }).getByRole('button', { name: '编辑' }).click();
    await page.getByRole('button', { name: '从素材空间选' }).click();
    const dialog = page.getByRole('dialog', { name: '从素材空间选图片' });
    await dialog.getByRole('button', { name: /封面\.png/ }).click();
    await expect.poll(() => page.getByText('已选素材空间图片:封面.png').count(), soon).toBe(1);
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: `${shots}/editing.png` });
    await page.getByRole('button', { name: '保存' }).click();
    await expect.poll(async () => (await stored()).find((p) => p.id === made.id)?.image, soon).toMatch(/^cloud:f\d+$/);
    await expect.poll(() => page.getByText('新增商品').count(), soon).toBe(1);

    await rows().filter({ hasText: '旅行枕' }).getByRole('button', { name: '删除' }).click();
    await expect.poll(() => rows().count(), soon).toBe(3);

    await page.getByRole('button', { name: '清空同步' }).click();
    await expect.poll(() => rows().count(), soon).toBe(1);
    expect((await stored()).map((p) => p.title)).toStrictEqual(['帆布包']);
    expect(await page.getByRole('button', { name: '清空同步' }).isDisabled()).toBe(true);
    expect(world.pageErrors).toEqual([]);
  });

  it('says in Chinese when a read reaches no server', async () => {
    const { page } = world;
    await world.open('#/products');
    await expect.poll(() => rows().count(), soon).toBeGreaterThan(0);
    const cut = (route: Route) => (route.request().method() === 'GET' ? route.abort('connectionrefused') : route.fallback());
    await page.route('**/api/products', cut);
    await page.getByRole('button', { name: '刷新' }).click();
    await expect.poll(() => page.getByRole('alert').textContent(), soon).toBe('无法连接本地服务');
    await page.unroute('**/api/products', cut);
  });

  it('syncs through the cart command; the embedded view follows its box, steps aside for a pop-over and hides on leaving', async () => {
    const { page, bridge } = world;
    const named = (n: string) => bridge.calls.filter((c) => c.name === n);
    await page.getByRole('button', { name: '同步选品车' }).click();
    await expect.poll(() => named('buyin_goto').map((c) => c.args.path), soon).toStrictEqual(['/dashboard/merch-picking-cart']);
    await expect.poll(() => named('buyin_embed').length, soon).toBeGreaterThan(0);
    await page.screenshot({ path: `${shots}/buyin.png` });

    // The rectangle sent lies inside the main area.
    const main = await page.locator('.qn-main').boundingBox();
    const r = named('buyin_embed').at(-1)!.args as { x: number; y: number; w: number; h: number };
    expect(r.x).toBeGreaterThanOrEqual(Math.floor(main!.x));
    expect(r.y).toBeGreaterThanOrEqual(Math.floor(main!.y));
    expect(r.x + r.w).toBeLessThanOrEqual(Math.ceil(main!.x + main!.width));
    expect(r.y + r.h).toBeLessThanOrEqual(Math.ceil(main!.y + main!.height));

    // Scrolled out of sight: one hide, however often it is placed; scrolled back: placed again.
    const hides = () => named('buyin_embed_hide').length;
    const hidBefore = hides();
    await page.locator('.qn-main').evaluate((m) => {
      const pad = document.createElement('div');
      pad.id = 'pad';
      pad.style.height = '3000px';
      m.appendChild(pad);
      m.scrollTop = m.scrollHeight;
    });
    await expect.poll(hides, soon).toBe(hidBefore + 1);
    const embedsBefore = named('buyin_embed').length;
    // More placements while out of sight (each resize places at once) send nothing more.
    await page.evaluate(() => [1, 2, 3].forEach(() => window.dispatchEvent(new Event('resize'))));
    expect(hides()).toBe(hidBefore + 1);
    await page.locator('.qn-main').evaluate((m) => (m.scrollTop = 0));
    await expect.poll(() => named('buyin_embed').length, soon).toBe(embedsBefore + 1);

    // The alert bell's pop-over opens over the main area: the view steps aside, then returns.
    await page.getByRole('button', { name: /^通知/ }).click();
    await expect.poll(hides, soon).toBe(hidBefore + 2);
    await page.keyboard.press('Escape');
    await expect.poll(() => named('buyin_embed').length, soon).toBe(embedsBefore + 2);

    await page.getByRole('link', { name: '首页', exact: true }).click();
    await expect.poll(hides, soon).toBe(hidBefore + 3);
    expect(world.pageErrors).toEqual([]);
  });

  it('saves once however often it is clicked, and never lets a quiet read from before a delete bring it back', async () => {
    const { page } = world;
    await world.open('#/products');
    await expect.poll(() => rows().count(), soon).toBe(1);

    // A double click on "添加": one product, and "保存中…" while it is stored.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let creates = 0;
    const holdCreate = async (route: Route) => {
      if (route.request().method() === 'POST') {
        creates++;
        await held;
      }
      await route.continue();
    };
    await page.route('**/api/products', holdCreate);
    await page.getByRole('textbox', { name: '标题' }).fill('双击杯');
    await page.getByRole('button', { name: '添加' }).dblclick();
    await expect.poll(() => page.getByRole('button', { name: '保存中…' }).isDisabled(), soon).toBe(true);
    release();
    await expect.poll(() => rows().count(), soon).toBe(2);
    await page.unroute('**/api/products', holdCreate);
    expect(creates).toBe(1);
    expect((await stored()).filter((p) => p.title === '双击杯')).toHaveLength(1);

    // The next quiet read is answered before the delete but reaches the page after it.
    let quiet: () => void = () => {};
    const quietHeld = new Promise<void>((r) => (quiet = r));
    let caught = false;
    let answered!: () => void;
    const quietAnswered = new Promise<void>((r) => (answered = r));
    const holdQuiet = async (route: Route) => {
      if (caught || route.request().method() !== 'GET') return route.continue();
      caught = true;
      const answer = await route.fetch();
      answered();
      await quietHeld;
      await route.fulfill({ response: answer });
    };
    await page.route('**/api/products', holdQuiet);
    await quietAnswered;
    await rows().filter({ hasText: '双击杯' }).getByRole('button', { name: '删除' }).click();
    await expect.poll(() => rows().count(), soon).toBe(1);
    const late = page.waitForResponse((r) => r.url().endsWith('/api/products') && r.request().method() === 'GET');
    quiet();
    await late;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    expect(await rows().filter({ hasText: '双击杯' }).count()).toBe(0);
    await page.unroute('**/api/products', holdQuiet);
    expect(world.pageErrors).toEqual([]);
  });

  it("keeps the form's button in view at both sizes: typing a new product, and editing one far down the list", async () => {
    const { page } = world;
    for (let i = 1; i <= 12; i++) {
      await world.api.call('POST', '/api/products', { id: '', title: `长列表商品 ${i}`, sellingPoints: '卖点', price: '9.9', notes: '', image: '' });
    }
    // The main area as a page has it (a test before left a tall box of its own in it).
    await page.evaluate(() => document.getElementById('pad')?.remove());
    await atBothSizes(page, async (width, height) => {
      await world.open('#/settings');
      await expect.poll(() => page.locator('[data-page="SettingsPage"]').count(), soon).toBe(1);
      await world.open('#/products');
      await expect.poll(() => rows().filter({ hasText: '长列表商品 12' }).count(), soon).toBe(1);
      await page.getByRole('textbox', { name: '标题' }).fill('新商品');
      expect(await reachable(page, '添加'), `${width}: 添加`).toBe(true);
      await page.screenshot({ path: `${shots}/add-${width}x${height}.png` });

      // The last product, at the foot of the list: its form comes into view, 保存 with it.
      await page.locator('main.qn-main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
      await rows().last().getByRole('button', { name: '编辑' }).click();
      await expect.poll(() => page.getByRole('textbox', { name: '标题' }).inputValue()).toBe('长列表商品 12');
      await expect.poll(() => page.getByRole('textbox', { name: '标题' }).evaluate((el) => el.getBoundingClientRect().top >= 0)).toBe(true);
      expect(await reachable(page, '保存'), `${width}: 保存`).toBe(true);
      await page.screenshot({ path: `${shots}/edit-${width}x${height}.png` });
      await page.getByRole('button', { name: '取消' }).click();
    });
    expect(world.pageErrors).toEqual([]);
  });
});
