// The room wizard against the real server: a room goes through the four steps with the fake
// model writing its scripts one product at a time as the test lets it, and ends on the done page.
// Each test goes on from the state the one before it left.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page, Request, Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { atBothSizes, chatReply, chooseOption, cloudPassword, cloudPhone, eventually, inView, mainToTop, reachable, type Recorded, script, webDir, World } from '../harness/harness';

// The model's answers wait here until the test lets them go, one by one or all at once; a
// product whose title is in `failing` gets an empty answer.
class Gate {
  private waiting: (() => void)[] = [];
  open = false;
  readonly failing = new Set<string>();

  async answer(r: Recorded) {
    if (!this.open) await new Promise<void>((resolve) => this.waiting.push(resolve));
    const prompt = JSON.stringify(JSON.parse(r.body || '{}'));
    const bad = [...this.failing].some((t) => prompt.includes(t));
    return { body: chatReply(bad ? '' : script()) };
  }

  get held(): number {
    return this.waiting.length;
  }

  releaseOne() {
    this.waiting.shift()?.();
  }

  openAll() {
    this.open = true;
    for (const w of this.waiting.splice(0)) w();
  }
}

const shots = '/tmp/quillon-wizard-shots';
let world: World;
let page: Page;
const gate = new Gate();
const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 20_000 });
const sent: { method: string; path: string; body: string }[] = [];
const answered: { path: string; status: number }[] = [];
const ids = { room: '', products: [] as string[], hosts: {} as Record<string, string> };

beforeAll(async () => {
  world = await World.create({ width: 1280, height: 900 });
  for (const fake of [world.model, world.cloud]) {
    const path = fake === world.model ? '/v1/chat/completions' : '/api/v1/model-gateway/v1/chat/completions';
    fake.on('POST', path, (r) => gate.answer(r));
  }
  // A product picture on the drive.
  const { cloud } = world;
  const png = readFileSync(join(webDir, 'public', 'favicon.png'));
  cloud.on('GET', '/api/v1/storage/files/img1/download-url', () => ({ body: JSON.stringify({ code: 0, msg: '', data: { url: `${cloud.url}/blob/img1` } }) }));
  cloud.on('GET', '/blob/img1', () => ({ type: 'image/png', body: png }));
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
  page = world.page;
  const apiPath = (u: string) => new URL(u).pathname;
  page.on('request', (r: Request) => {
    if (r.url().includes('/api/')) sent.push({ method: r.method(), path: apiPath(r.url()), body: r.postData() ?? '' });
  });
  page.on('response', (r) => {
    if (r.url().includes('/api/')) answered.push({ path: apiPath(r.url()), status: r.status() });
  });
  mkdirSync(shots, { recursive: true });
});
afterAll(async () => {
  gate.openAll();
  await world?.close();
});

// The page's hash changes before the page shows the new route: a test that leaves a route waits
// until the next page is there.
const shown = (name: string) => poll(() => page.locator(`[data-page="${name}"]`).count()).toBe(1);
const hash = () => page.evaluate(() => location.hash);
const go = (h: string) => page.evaluate((x) => (location.hash = x), h);
const room = async () => (await world.api.call<Record<string, unknown>>('GET', `/api/rooms/${ids.room}`)).json;
const count = (method: string, path: string) => sent.filter((s) => s.method === method && s.path === path).length;
const previews = () => sent.filter((s) => s.method === 'POST' && s.path === '/api/tts/preview').map((s) => JSON.parse(s.body) as unknown);
const text = (label: string) => page.getByLabel(label, { exact: true }).first().innerText();
// The row of the product at that position in the scripts step's list.
const row = (nn: string) => page.getByLabel('本场商品').getByRole('button', { name: new RegExp(`^${nn} `) });
const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const shot = (name: string) => page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });

// Holds the page's requests that match until the returned release is called.
async function hold(pattern: RegExp, method: string): Promise<{ release: () => void; seen: () => number }> {
  let release!: () => void;
  const gateOpen = new Promise<void>((r) => (release = r));
  let seen = 0;
  const handler = async (route: Route) => {
    if (route.request().method() !== method) return route.fallback();
    seen++;
    await gateOpen;
    await route.fallback();
  };
  await page.route(pattern, handler);
  return {
    release: () => {
      release();
      void page.unroute(pattern, handler);
    },
    seen: () => seen,
  };
}

describe('the room wizard', () => {
  it('stores the basics with the name trimmed, once however often the save is pressed', async () => {
    await world.open('#/rooms/new');
    await poll(() => page.locator('[aria-current="step"]').innerText()).toContain('基本信息');
    const next = page.getByRole('button', { name: '下一步:选择商品' });
    expect(await next.isDisabled()).toBe(true);
    await page.locator('#room-name').fill('   ');
    expect(await next.isDisabled()).toBe(true);
    await page.locator('#room-name').fill('  秋冬保暖专场  ');
    await chooseOption(page, page.locator('#room-category'), '家居日用');
    await page.locator('#room-theme').fill('满 199 减 30');
    await page.getByLabel('主推单品循环').check();
    // The planned start through the kit's picker: a day of the month shown, then the hour and
    // minute, taken with "确定".
    const planned = page.locator('#room-planned');
    expect(await planned.textContent()).toBe('选择日期和时间');
    await planned.click();
    const picker = page.locator('.mantine-Popover-dropdown').filter({ has: page.getByRole('button', { name: '确定' }) });
    await poll(() => picker.isVisible()).toBe(true);
    // Its month reads as the rooms calendar's does, and today is marked (in the accent).
    const [year, monthNo, day] = await page.evaluate(() => {
      const d = new Date();
      return [d.getFullYear(), d.getMonth() + 1, d.getDate()];
    });
    expect(await picker.getByRole('button', { name: '选择月份' }).textContent()).toBe(`${year} 年 ${monthNo} 月`);
    const today = picker.locator('button[data-today]');
    expect(await today.textContent()).toBe(String(day));
    expect(await today.evaluate((e) => getComputedStyle(e).borderTopColor)).toBe('rgb(201, 75, 10)');
    expect(await picker.locator('button[data-today]:not([data-highlight-today])').count()).toBe(0);
    await poll(() => picker.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
    await shot('1-basic-picker');
    // Day 20 is never one of the neighbouring months' days the grid shows.
    await picker.getByRole('button', { name: /^20 / }).click();
    await picker.getByLabel('时', { exact: true }).click();
    await page.keyboard.type('0930');
    await picker.getByRole('button', { name: '确定' }).click();
    await poll(() => picker.isVisible()).toBe(false);
    const shown = (await planned.textContent())!;
    expect(shown).toMatch(/^\d{4}-\d{2}-20 09:30$/);
    // A hint keeps its distance from the label under it.
    const hintBottom = await page.getByText('AI 生成话术时会引用这里的活动和福利', { exact: false }).evaluate((e) => e.getBoundingClientRect().bottom);
    const labelTop = await page.getByText('直播循环方式', { exact: true }).evaluate((e) => e.getBoundingClientRect().top);
    expect(labelTop - hintBottom).toBeGreaterThanOrEqual(10);
    await shot('1-basic');
    const held = await hold(/\/api\/rooms$/, 'POST');
    // A double click: the second lands on the disabled button.
    await next.dblclick();
    await poll(() => next.innerText()).toBe('保存中…');
    expect(await next.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '保存草稿' }).innerText()).toBe('保存中…');
    held.release();
    await poll(hash).toMatch(/^#\/rooms\/[^/]+\/edit\/products$/);
    // Still making the room: its second step says so.
    await poll(() => page.getByLabel('讲解顺序').count()).toBe(1);
    expect(await page.locator('.qn-page__title').innerText()).toBe('创建直播间');
    expect(held.seen()).toBe(1);
    expect(count('POST', '/api/rooms')).toBe(1);
    ids.room = (await hash()).split('/')[2]!;
    expect(await room()).toMatchObject({ name: '秋冬保暖专场', category: '家居日用', theme: '满 199 减 30', loopMode: 'focus', hostIds: [] });
    // Stored as the Unix ms of that minute in the page's own time zone.
    expect((await room()).plannedAt).toBe(await page.evaluate((t) => new Date(t).getTime(), `${shown.replace(' ', 'T')}:00`));
  });

  it('chooses products with a focus product in focus mode and none in sequence mode', async () => {
    for (const [title, price, image] of [
      ['保温杯', '39.9', 'cloud:img1'],
      ['坏商品', '9.9', ''],
    ]) {
      const p = await world.api.call<{ id: string }>('POST', '/api/products', { title, price, sellingPoints: '', notes: '', image });
      ids.products.push(p.json.id);
    }
    await go(`#/rooms/${ids.room}/edit/basic`);
    await page.getByRole('button', { name: '下一步:选择商品' }).click();
    await poll(hash).toBe(`#/rooms/${ids.room}/edit/products`);
    // Only free products: the step opens on them.
    const free = page.getByRole('group', { name: '商品来源' }).getByRole('button', { name: '自由商品' });
    await poll(() => free.getAttribute('aria-pressed')).toBe('true');
    // A picture on the drive shows on its card; a product without one shows the empty square.
    const card = (title: string) => page.locator('label', { has: page.getByLabel(`选择 ${title}`) });
    const picture = card('保温杯').locator('img');
    await poll(() => picture.evaluate((i: HTMLImageElement) => (i.src.startsWith('blob:') ? i.naturalWidth : 0))).toBeGreaterThan(0);
    expect(await card('坏商品').locator('img').count()).toBe(0);
    await shot('2-products-pictures');
    await page.getByLabel('自由商品名称').fill(' 羊毛毯 ');
    await page.getByLabel('自由商品价格').fill('129');
    await page.getByRole('button', { name: '添加自由商品' }).click();
    await poll(() => text('讲解顺序')).toContain('羊毛毯');
    expect(await page.getByLabel('自由商品名称').inputValue()).toBe('');
    await page.getByLabel('选择 坏商品').check();
    await page.getByLabel('选择 保温杯').check();
    await page.getByRole('button', { name: '上移 保温杯' }).click();
    await page.getByRole('button', { name: '设为主推 羊毛毯' }).click();
    await page.getByRole('button', { name: '设为主推 保温杯' }).click();
    expect(await page.getByRole('button', { name: '设为主推 保温杯' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByRole('button', { name: '设为主推 羊毛毯' }).getAttribute('aria-pressed')).toBe('false');
    await page.getByLabel('搜索商品').fill('毯');
    expect(await page.getByLabel(/^选择 /).count()).toBe(1);
    await shot('2-products');
    await page.getByRole('button', { name: '保存草稿' }).click();
    await poll(hash).toBe('#/rooms');
    await shown('RoomsPage');
    const products = (await room()).products as { id: string; title: string; isFocus: boolean }[];
    expect(products.map((p) => [p.title, p.isFocus])).toEqual([
      ['羊毛毯', false],
      ['保温杯', true],
      ['坏商品', false],
    ]);
    ids.products = products.map((p) => p.id);

    // Sequence mode: no focus buttons, and the stored focus is not sent back.
    expect((await world.api.call('PUT', `/api/rooms/${ids.room}`, { ...(await room()), loopMode: 'sequence' })).status).toBe(200);
    await go(`#/rooms/${ids.room}/edit/products`);
    await poll(() => text('讲解顺序')).toContain('坏商品');
    expect(await page.getByRole('button', { name: /^设为主推/ }).count()).toBe(0);
    gate.failing.add('坏商品');
    await page.getByRole('button', { name: '下一步:生成话术' }).click();
    await poll(hash).toBe(`#/rooms/${ids.room}/edit/scripts`);
    const put = sent.filter((x) => x.method === 'PUT' && x.path === `/api/rooms/${ids.room}/products`).at(-1)!;
    expect(JSON.parse(put.body)).toEqual(ids.products.map((productId) => ({ productId, isFocus: false })));
  });

  it('writes the scripts on first open with one request and shows the progress live', async () => {
    const progress = () => page.locator('.qn-wz-progress__text').innerText();
    const status = () => text('本场商品');
    await poll(progress).toBe('已生成 0 / 3 个商品 · 共 0 句');
    await poll(() => gate.held).toBe(1);
    // The page's request is told to the test on its own road, which may come after the server's
    // chat request it caused.
    await poll(() => count('POST', `/api/rooms/${ids.room}/scripts/generate`)).toBe(1);
    expect(JSON.parse(sent.find((s) => s.path.endsWith('/scripts/generate'))!.body)).toEqual({ productIds: ids.products, length: 'standard' });
    expect((await status()).match(/生成中/g)?.length).toBe(3);
    expect(await page.getByText('正在生成这个商品的话术…').isVisible()).toBe(true);
    await shot('3-scripts-running');
    gate.releaseOne();
    await poll(progress).toBe('已生成 1 / 3 个商品 · 共 8 句');
    expect(await page.getByRole('progressbar', { name: '话术生成进度' }).getAttribute('aria-valuenow')).toBe('1');
    expect(await row('01').innerText()).toContain('已生成 8 句');
    expect(await page.getByRole('button', { name: '下一步:选择虚拟主播' }).isDisabled()).toBe(true);
  });

  it('keeps "生成中" on a second visit during the run and shows a failed product with a retry', async () => {
    await poll(() => gate.held).toBe(1);
    await page.getByRole('button', { name: '上一步' }).click();
    await poll(hash).toBe(`#/rooms/${ids.room}/edit/products`);
    await poll(() => page.getByLabel('讲解顺序').count()).toBe(1);
    await go(`#/rooms/${ids.room}/edit/scripts`);
    const path = `/api/rooms/${ids.room}/scripts/generate`;
    await poll(() => answered.filter((a) => a.path === path).map((a) => a.status)).toEqual([202, 409]);
    await poll(() => row('02').innerText()).toContain('生成中');
    expect(await row('03').innerText()).toContain('生成中');
    expect(await page.getByRole('alert').count()).toBe(0);
    gate.openAll();
    await poll(() => row('03').innerText()).toContain('失败');
    await poll(() => row('02').innerText()).toContain('已生成 8 句');
    const retry = page.getByRole('button', { name: '重试 坏商品' });
    expect(await retry.getAttribute('title')).toBeTruthy();
    await row('03').click();
    expect(await page.getByLabel('话术内容').innerText()).toContain('上次生成失败:');
    await shot('4-scripts-failed');
    gate.failing.clear();
    await retry.click();
    await poll(() => page.locator('.qn-wz-progress__text').innerText()).toBe('已生成 3 / 3 个商品 · 共 24 句');
    expect(count('POST', path)).toBe(3);
    expect(await page.getByRole('button', { name: '下一步:选择虚拟主播' }).isDisabled()).toBe(false);
  });

  it('edits, adds and deletes lines and saves them', async () => {
    await row('01').click();
    const lines = page.getByLabel('话术 · 羊毛毯');
    // A line plays with the global voice and tone: an empty voice and nothing else.
    await page.getByRole('button', { name: '试听第 1 句' }).click();
    await poll(() => previews().length).toBe(1);
    expect(previews()[0]).toEqual({ text: expect.any(String), type: expect.any(String), voice: '' });
    await page.getByRole('button', { name: '编辑第 1 句' }).click();
    await page.getByLabel('第 1 句话术').fill('  家人们，羊毛毯今天只要一百二十九！ ');
    await page.getByRole('button', { name: '+ 添加一句' }).click();
    await page.getByLabel('第 9 句话术').fill('新加的一句');
    await page.getByRole('button', { name: '+ 添加一句' }).click(); // left empty: not stored
    await page.getByRole('button', { name: '删除第 2 句' }).click();
    expect(await lines.locator('li').count()).toBe(9);
    expect(await page.getByRole('button', { name: '下一步:选择虚拟主播' }).isDisabled()).toBe(true);
    await shot('5-scripts-editing');
    await page.getByRole('button', { name: '保存修改' }).click();
    // The draft's buttons go once the save has been answered ("保存修改" reads "保存中…" before).
    await poll(() => page.getByRole('button', { name: '放弃修改' }).count()).toBe(0);
    const scripts = await world.api.call<{ productId: string; lines: { type: string; text: string }[] }[]>('GET', `/api/rooms/${ids.room}/scripts`);
    const stored = scripts.json.find((s) => s.productId === ids.products[0])!.lines;
    expect(stored.length).toBe(8);
    expect(stored[0]!.text).toBe('家人们，羊毛毯今天只要一百二十九！');
    expect(stored.at(-1)).toEqual(expect.objectContaining({ type: '卖点', text: '新加的一句' }));
    expect(stored.some((l) => l.text.startsWith('先别走'))).toBe(false);
    expect(await page.locator('.qn-wz-progress__text').innerText()).toBe('已生成 3 / 3 个商品 · 共 24 句');
  });

  it('marks the playing line on its own product only', async () => {
    // The preview's answer held: the line plays until it is let through.
    const preview = await hold(/\/api\/tts\/preview/, 'POST');
    try {
      await row('01').click();
      await page.getByRole('button', { name: '试听第 1 句' }).click();
      await poll(() => page.getByRole('button', { name: '正在播放第 1 句' }).count()).toBe(1);
      await row('02').click();
      await poll(() => page.getByLabel(/^话术 · /).getAttribute('aria-label')).not.toBe('话术 · 羊毛毯');
      expect(await page.getByRole('button', { name: '正在播放第 1 句' }).count()).toBe(0);
      expect(await page.getByRole('button', { name: '试听第 1 句' }).isDisabled()).toBe(true);
      await row('01').click();
      await poll(() => page.getByLabel(/^话术 · /).getAttribute('aria-label')).toBe('话术 · 羊毛毯');
      expect(await page.getByRole('button', { name: '正在播放第 1 句' }).count()).toBe(1);
    } finally {
      preview.release();
    }
    await poll(() => page.getByRole('button', { name: '试听第 1 句' }).isEnabled()).toBe(true);
  });

  it('chooses the hosts with the lead host first, leaving a disabled one out', async () => {
    for (const [name, enabled, voice] of [
      ['小美', true, 'longanhuan'],
      ['阿强', true, 'longanyang'],
      ['停用的主播', false, ''],
    ] as const) {
      const h = await world.api.call<{ id: string }>('POST', '/api/rules', { name, enabled, voice, ttsPreset: '', kind: 'seller', gender: 'female', age: 'youth' });
      ids.hosts[name] = h.json.id;
    }
    // Its only stored host is disabled: the room is still a draft, which this step makes a room.
    const put = await world.api.call('PUT', `/api/rooms/${ids.room}`, { ...(await room()), hostIds: [ids.hosts['停用的主播']] });
    expect(put.status).toBe(200);
    await page.getByRole('button', { name: '下一步:选择虚拟主播' }).click();
    await poll(hash).toBe(`#/rooms/${ids.room}/edit/host`);
    const pick = (name: string) => page.getByRole('button', { name: `选择主播 ${name}` });
    await poll(() => pick('阿强').count()).toBe(1);
    expect(await pick('停用的主播').count()).toBe(0);
    expect(await page.locator('[aria-pressed="true"][aria-label^="选择主播"]').count()).toBe(0);
    const multi = page.getByLabel('多主播轮流讲解');
    expect(await multi.isChecked()).toBe(false);
    // Choosing a card gives it a badge, never more height, at any width of the window (a host
    // of a long name here); the check box sits level with its words.
    const long = '家居好物专场晚班主讲阿强哥';
    const made = await world.api.call<{ id: string }>('POST', '/api/rules', { name: long, enabled: true, voice: 'longanyang', ttsPreset: '', kind: 'seller', gender: 'male', age: 'youth' });
    // The host step read again: by way of the products step, once that is shown.
    const readAgain = async () => {
      await go(`#/rooms/${ids.room}/edit/products`);
      await poll(() => page.getByLabel('讲解顺序').count()).toBe(1);
      await go(`#/rooms/${ids.room}/edit/host`);
      await poll(() => pick('小美').count()).toBe(1);
    };
    await readAgain();
    expect(await pick(long).count()).toBe(1);
    const card = page.locator('.qn-wz-host', { has: pick(long) });
    for (let width = 960; width <= 1280; width += 40) {
      await page.setViewportSize({ width, height: 900 });
      await pick('小美').click();
      await poll(() => pick('小美').getAttribute('aria-pressed')).toBe('true');
      const before = (await card.boundingBox())!.height;
      await pick(long).click();
      await poll(() => pick(long).getAttribute('aria-pressed')).toBe('true');
      expect((await card.boundingBox())!.height, `${width} px`).toBe(before);
    }
    await world.api.call('DELETE', `/api/rules/${made.json.id}`);
    await readAgain();
    expect(await pick(long).count()).toBe(0);
    const box = (await multi.boundingBox())!;
    const words = (await page.getByText('多主播轮流讲解', { exact: true }).evaluate((e) => {
      const r = document.createRange();
      r.selectNodeContents(e);
      const t = Array.from(r.getClientRects()).find((x) => x.width > 20)!;
      return { top: t.top, bottom: t.bottom };
    }))!;
    expect(Math.abs(box.y + box.height / 2 - (words.top + words.bottom) / 2)).toBeLessThanOrEqual(1.5);
    await page.setViewportSize({ width: 1280, height: 900 });
    await pick('阿强').click();
    await multi.check();
    await pick('阿强').click();
    await pick('小美').click();
    await pick('阿强').click();
    expect(await pick('小美').innerText()).toContain('主讲');
    expect(await pick('阿强').innerText()).toContain('第 2 位');
    const summary = page.getByLabel('确认直播间信息');
    await poll(() => summary.innerText()).toContain('小美、阿强');
    await poll(() => summary.innerText()).toContain('24 句');
    expect(await summary.innerText()).toContain('3 个 · 按顺序循环');
    // A host on the global preset previews this room's first line with its voice alone.
    const heard = previews().length;
    await page.getByRole('button', { name: '用本场话术试听 小美' }).click();
    await poll(() => previews().length).toBe(heard + 1);
    expect(previews().at(-1)).toEqual({ text: '家人们，羊毛毯今天只要一百二十九！', type: expect.any(String), voice: 'longanhuan' });
    await shot('6-host');
    await page.getByRole('button', { name: '创建直播间' }).click();
    await poll(hash).toBe(`#/rooms/${ids.room}/done`);
    expect((await room()).hostIds).toEqual([ids.hosts['小美'], ids.hosts['阿强']]);
    const saved = sent.filter((s) => s.method === 'PUT' && s.path === `/api/rooms/${ids.room}`).at(-1)!;
    expect(Object.keys(JSON.parse(saved.body)).sort()).toEqual(
      ['category', 'createdAt', 'douyinAccount', 'hostIds', 'id', 'loopMode', 'name', 'plannedAt', 'theme', 'updatedAt'],
    );
  });

  it('estimates one pass on the done page', async () => {
    const tiles = page.getByRole('group', { name: '直播间摘要' });
    await poll(() => tiles.innerText()).toContain('约 4 分钟');
    expect(await tiles.innerText()).toContain('24 句');
    expect(await tiles.innerText()).toContain('小美');
    expect(await page.getByRole('heading', { name: '直播间创建完成' }).isVisible()).toBe(true);
    expect(await page.getByRole('link', { name: '开启直播' }).getAttribute('href')).toBe(`#/rooms/${ids.room}/start`);
    await shot('7-done');
    const empty = await world.api.call<{ id: string }>('POST', '/api/rooms', { name: '空场' });
    await go(`#/rooms/${empty.json.id}/done`);
    await poll(() => tiles.innerText()).toContain('约 1 分钟');
  });

  it('saves no hosts over the room\'s while the host list could not be read', async () => {
    const before = (await room()).hostIds;
    let failing = true;
    const fail = async (route: Route) => {
      if (failing && route.request().method() === 'GET')
        return route.fulfill({ status: 500, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"error":"主播表读不出来"}' });
      await route.fallback();
    };
    await page.route('**/api/rules', fail);
    const puts = () => count('PUT', `/api/rooms/${ids.room}`);
    const putsBefore = puts();
    await go(`#/rooms/${ids.room}/edit/host`);
    const failure = page.getByTestId('read-failure');
    await poll(() => failure.innerText()).toContain('主播表读不出来');
    // The room was made above: its host step edits it, and its way back saves it (no draft).
    const draft = page.getByRole('button', { name: '保存并返回' });
    expect(await draft.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '保存草稿' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: '保存修改' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '创建直播间' }).count()).toBe(0);
    await draft.click({ force: true });
    await frames();
    expect(puts()).toBe(putsBefore);
    expect((await room()).hostIds).toEqual(before);

    failing = false;
    await failure.getByRole('button', { name: '重新读取' }).click();
    await poll(() => page.getByRole('button', { name: '选择主播 小美' }).getAttribute('aria-pressed')).toBe('true');
    expect(await draft.isDisabled()).toBe(false);
    await page.unroute('**/api/rules', fail);
    await page.getByRole('button', { name: '保存修改' }).click();
    await poll(hash).toBe(`#/rooms/${ids.room}/done`);
    await poll(() => page.getByRole('heading', { name: '直播间修改已保存' }).isVisible()).toBe(true);
  });

  it('drops the answer for a room the user has left, and names a room that is gone', async () => {
    const other = await world.api.call<{ id: string }>('POST', '/api/rooms', { name: '另一场' });
    const held = await hold(new RegExp(`/api/rooms/${ids.room}$`), 'GET');
    const before = answered.length;
    await go(`#/rooms/${ids.room}/edit/basic`);
    await eventually(() => (held.seen() > 0 ? true : undefined), 'the held room read');
    await go(`#/rooms/${other.json.id}/edit/basic`);
    await poll(() => page.locator('#room-name').inputValue()).toBe('另一场');
    held.release();
    await eventually(() => (answered.slice(before).some((a) => a.path === `/api/rooms/${ids.room}`) ? true : undefined), 'the late answer');
    await frames();
    expect(await page.locator('#room-name').inputValue()).toBe('另一场');
    expect(await page.locator('.qn-page__sub').innerText()).toBe('另一场');

    await go('#/rooms/no-such-room/edit/products');
    await poll(() => page.getByRole('alert').innerText()).toBe('直播间不存在');
    await go('#/rooms/no-such-room/done');
    await poll(() => page.getByRole('alert').innerText()).toBe('直播间不存在');
    expect(world.pageErrors).toEqual([]);
  });

  it('asks again for the products a running job does not write once it has ended', async () => {
    const api = world.api;
    const made = await Promise.all(['围巾', '手套'].map((title) => api.call<{ id: string }>('POST', '/api/products', { title, sellingPoints: '暖和', price: '49' })));
    const [scarf, gloves] = made.map((m) => m.json.id);
    const winter = (await api.call<{ id: string }>('POST', '/api/rooms', { name: '冬季专场' })).json.id;
    await api.call('PUT', `/api/rooms/${winter}/products`, [
      { productId: scarf, isFocus: false },
      { productId: gloves, isFocus: false },
    ]);
    // A job for the scarf alone runs (its answer held) when the step opens and asks for both.
    gate.open = false;
    expect((await api.call('POST', `/api/rooms/${winter}/scripts/generate`, { productIds: [scarf] })).status).toBe(202);
    await poll(() => gate.held).toBe(1);
    const path = `/api/rooms/${winter}/scripts/generate`;
    await go(`#/rooms/${winter}/edit/scripts`);
    await poll(() => answered.filter((a) => a.path === path).map((a) => a.status)).toEqual([409]);
    await poll(() => row('02').innerText()).toContain('生成中');
    gate.openAll();
    await poll(() => row('01').innerText()).toContain('已生成 8 句');
    await poll(() => row('02').innerText()).toContain('已生成 8 句');
    expect(answered.filter((a) => a.path === path).map((a) => a.status)).toEqual([409, 202]);
    expect(JSON.parse(sent.filter((x) => x.path === path).at(-1)!.body)).toMatchObject({ productIds: [gloves] });
    expect(await page.getByRole('button', { name: '下一步:选择虚拟主播' }).isDisabled()).toBe(false);
    expect(world.pageErrors).toEqual([]);
  });
  it('shows the planned start it stored and clears it to none', async () => {
    await go(`#/rooms/${ids.room}/edit/basic`);
    const planned = page.locator('#room-planned');
    const stored = (await room()).plannedAt as number;
    const text = await page.evaluate((ms) => {
      const d = new Date(ms);
      const two = (n: number) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
    }, stored);
    await poll(() => planned.textContent()).toBe(text);
    await page.getByRole('button', { name: '清除', exact: true }).click();
    await poll(() => planned.textContent()).toBe('选择日期和时间');
    await page.getByRole('button', { name: '保存并返回' }).click();
    await poll(hash).toBe('#/rooms');
    expect((await room()).plannedAt).toBe(0);
  });

  it("keeps each step's way on in view at both sizes", async () => {
    const steps: [string, string][] = [
      ['basic', '下一步:选择商品'],
      ['products', '下一步:生成话术'],
      ['scripts', '下一步:选择虚拟主播'],
      ['host', '保存并返回'],
    ];
    await atBothSizes(page, async (width, height) => {
      for (const [step, button] of steps) {
        await go('#/rooms');
        await shown('RoomsPage');
        await go(`#/rooms/${ids.room}/edit/${step}`);
        await poll(() => page.getByRole('button', { name: button, exact: true }).isEnabled()).toBe(true);
        expect(await reachable(page, button), `${width} ${step}`).toBe(true);
        await page.screenshot({ path: `${shots}/footer-${step}-${width}x${height}.png` });
      }
    });
  });

  // The room made above, edited: each step says "未保存" at the title while it holds edits, with
  // a save in view at both window sizes; undone, the mark goes.
  it('marks unsaved edits at the title on every step and keeps a save in view', async () => {
    gate.openAll();
    const mark = page.locator('.qn-page__head').getByTestId('unsaved-mark');
    const backSave = page.getByRole('button', { name: '保存并返回' });
    const unsaved = async (what: string, save: Locator, width: number) => {
      await mainToTop(page);
      expect(await mark.textContent(), what).toBe('未保存');
      expect(await inView(mark), what).toBe(true);
      expect(await inView(save), what).toBe(true);
      await page.screenshot({ path: `${shots}/unsaved-${what}-${width}.png` });
    };
    const pick = (name: string) => page.getByRole('button', { name: `选择主播 ${name}` });
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await go(`#/rooms/${ids.room}/edit/basic`);
      await poll(() => page.locator('#room-name').inputValue()).toBe('秋冬保暖专场');
      expect(await page.locator('.qn-page__title').innerText()).toBe('编辑直播间');
      expect(await mark.count()).toBe(0);
      const theme = page.locator('#room-theme');
      const was = await theme.inputValue();
      await theme.fill(`${was}，再送围巾`);
      await unsaved('basic', backSave, width);
      await theme.fill(was);
      await poll(() => mark.count()).toBe(0);

      await go(`#/rooms/${ids.room}/edit/products`);
      const order = page.getByLabel('讲解顺序').locator('li');
      await poll(() => order.count()).toBe(3);
      expect(await mark.count()).toBe(0);
      const first = (await order.first().locator('.qn-wz-order__title').innerText()).trim();
      await page.getByRole('button', { name: `下移 ${first}` }).click();
      await unsaved('products', backSave, width);
      await page.getByRole('button', { name: `上移 ${first}` }).click();
      await poll(() => mark.count()).toBe(0);

      await go(`#/rooms/${ids.room}/edit/scripts`);
      await poll(() => row('01').innerText()).toContain('已生成');
      expect(await mark.count()).toBe(0);
      await page.getByRole('button', { name: '编辑第 1 句' }).click();
      // A line opened and not changed is no edit.
      expect(await mark.count()).toBe(0);
      const line = page.getByLabel('第 1 句话术');
      await line.fill(`${await line.inputValue()}！`);
      expect(await row('01').innerText()).toContain('未保存');
      await unsaved('scripts', page.getByRole('button', { name: '保存修改' }), width);
      // Another product shown: the footer's save, which saves every product's lines, in view.
      await row('02').click();
      await unsaved('scripts-other', backSave, width);
      await row('01').click();
      await page.getByRole('button', { name: '放弃修改' }).click();
      await poll(() => mark.count()).toBe(0);

      await go(`#/rooms/${ids.room}/edit/host`);
      await poll(() => pick('阿强').getAttribute('aria-pressed')).toBe('true');
      expect(await mark.count()).toBe(0);
      await pick('阿强').click();
      await unsaved('host', backSave, width);
      await pick('阿强').click();
      await poll(() => mark.count()).toBe(0);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    expect(world.pageErrors).toEqual([]);
  });
});
