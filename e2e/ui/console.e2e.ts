// The live console and its comments panel against the real server: the socket drives what is
// said and the queue; pause, resume, the focus product, an inserted line, the pause between
// sentences and stop reach the server; the anchor feed's heartbeats and comments show in the
// panel and its settings reach the server; a restarted server leaves no stale "LIVE".
import type { Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';
import { chatReply, clipWav, script, type Recorded } from '../harness/fakes';
import { chooseOption, eventually, makeShop, type Shop, signedIn, World } from '../harness/harness';

let world: World;
let shop: Shop;
beforeAll(async () => {
  world = await signedIn({ handlers: { open_anchor: () => null } });
  shop = await makeShop(world.api);
});
afterAll(async () => {
  await world?.close();
});

const wait = { timeout: 20_000 };
interface Cur {
  state: string;
  paused: boolean;
  productId: string;
}
const current = async () => (await world.api.call<Cur>('GET', '/api/live/current')).json;
async function goLive() {
  const start = await world.api.call('POST', `/api/rooms/${shop.room}/start`, {});
  expect(start.status, start.text).toBe(200);
  await eventually(async () => ((await current()).state === 'running' ? true : undefined), 'running');
  // From another page, so the console reads the room afresh (a test before may have left it open).
  await world.open('#/rooms');
  await world.open(`#/rooms/${shop.room}/live`);
  await expect.poll(() => world.page.getByText('● LIVE').isVisible(), wait).toBe(true);
}

describe('live console', () => {
  it('follows the socket and steers the broadcast through to stop', async () => {
    const { page } = world;
    await goLive();
    const now = page.getByTestId('now-speaking');
    await expect.poll(() => now.textContent(), wait).not.toBe('正在准备话术…');

    // Nothing on the live page animates without end (each frame of one is a window's drawing),
    // and the live dot still pulses: it fades to 35% and back, a step at a time.
    const endless = () =>
      page.evaluate(() =>
        document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations === Infinity).length,
      );
    expect(await endless()).toBe(0);
    const seen = await page.evaluate(
      () =>
        new Promise<number[]>((resolve) => {
          const dot = document.querySelector('[data-testid="live-pill"] .qn-dot--pulse')!;
          const values = new Set<number>();
          const t = setInterval(() => values.add(Number(getComputedStyle(dot).opacity)), 50);
          setTimeout(() => {
            clearInterval(t);
            resolve([...values].sort((a, b) => a - b));
          }, 1500);
        }),
    );
    expect(seen[0]).toBeCloseTo(0.35, 2);
    expect(seen.at(-1)).toBe(1);
    expect(seen.length).toBeLessThanOrEqual(4);

    // Pause and resume.
    await page.getByRole('button', { name: '暂停播报' }).click();
    await expect.poll(() => now.textContent(), wait).toBe('已暂停播报');
    expect(await page.getByText('插播和互动回复仍会播放;点「继续播报」恢复讲解。').isVisible()).toBe(true);
    expect((await current()).paused).toBe(true);
    await page.getByRole('button', { name: '继续播报' }).click();
    await expect.poll(() => page.getByRole('button', { name: '暂停播报' }).isVisible(), wait).toBe(true);
    expect((await current()).paused).toBe(false);

    // 讲这个 on the other product moves 讲解中 there.
    const before = (await current()).productId;
    const other = shop.products.find((p) => p !== before)!;
    const row = page.locator(`[data-product="${other}"]`);
    await row.getByRole('button', { name: '讲这个' }).click();
    await expect.poll(() => row.getByText('讲解中').isVisible(), wait).toBe(true);
    // The page may show the move before the room's record says so: wait for the record too.
    await expect.poll(async () => (await current()).productId, wait).toBe(other);

    // An insert of spaces sends nothing; a real line is spoken.
    const box = page.getByRole('textbox', { name: '插播内容' });
    await box.fill('   ');
    expect(await page.getByRole('button', { name: '排队插入' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '当前句后立即插播' }).isDisabled()).toBe(true);
    await box.fill('库存只剩最后 20 件了');
    await page.getByRole('button', { name: '当前句后立即插播' }).click();
    await expect.poll(() => box.inputValue()).toBe('');
    await page.getByText(/^事件日志\(\d+\)$/).click();
    const log = page.getByRole('region', { name: '事件日志' });
    await expect.poll(() => log.getByRole('cell', { name: '库存只剩最后 20 件了' }).count(), wait).toBeGreaterThan(0);
    expect(await log.getByText('开始播报').count()).toBeGreaterThan(0);
    // The box shows its newest rows at the bottom, under the headings, which stay in view.
    const logBox = log.locator('.qn-live__log');
    await expect.poll(() => logBox.evaluate((b) => b.scrollTop), wait).toBeGreaterThan(0);
    const inView = (heading: string) =>
      logBox.evaluate((b, name) => {
        const th = Array.from(b.querySelectorAll('th')).find((h) => h.textContent === name)!.getBoundingClientRect();
        const r = b.getBoundingClientRect();
        return th.top >= r.top && th.bottom <= r.bottom;
      }, heading);
    for (const heading of ['时间', '事件', '内容', '队列']) expect(await inView(heading), heading).toBe(true);
    // Every row reads as words: the product switch by the product's title, no JSON, no internal id.
    const products = (await world.api.call<{ id: string; title: string }[]>('GET', '/api/products')).json;
    const switched = `切换商品 · ${products.find((p) => p.id === other)!.title}`;
    await expect.poll(() => log.getByRole('cell', { name: switched, exact: true }).count(), wait).toBeGreaterThan(0);
    const cells = await log.locator('tbody td').allTextContents();
    expect(cells.filter((c) => /[{}]/.test(c) || [shop.room, ...shop.products].some((id) => c.includes(id)))).toEqual([]);
    // The queue's column says what its number counts, on one line.
    const queue = await log.locator('tbody td:last-child').evaluateAll((tds) =>
      tds.map((td) => {
        const r = document.createRange();
        r.selectNodeContents(td);
        return { text: td.textContent ?? '', lines: new Set(Array.from(r.getClientRects(), (b) => Math.round(b.top))).size };
      }),
    );
    expect(queue.some((q) => q.text !== '')).toBe(true);
    expect(queue.filter((q) => !/^(\d+ 条)?$/.test(q.text) || q.lines > 1)).toEqual([]);
    await log.screenshot({ path: '/tmp/quillon-console-event-log.png' });

    // The pause between sentences is the server's segmentGapMs.
    await chooseOption(page, '句间停顿', '1 秒');
    await eventually(async () => ((await world.api.call<{ segmentGapMs: number }>('GET', '/api/config')).json.segmentGapMs === 1000 ? true : undefined), 'gap 1000');

    // Stop asks first, then the server is idle and the page is back at the rooms.
    await page.getByRole('button', { name: '关闭直播' }).click();
    expect(await page.getByText('确定关闭这场直播?').isVisible()).toBe(true);
    await page.getByRole('button', { name: '确认关闭' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), wait).toBe('#/rooms');
    expect((await current()).state).toBe('idle');
    expect(world.pageErrors).toEqual([]);
  });

  it('sends an insert once however often it is clicked, and brings back a line whose speech failed', async () => {
    const { page } = world;
    await goLive();
    const posts: string[] = [];
    const seen = (r: { method(): string; url(): string; postData(): string | null }) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/interaction')) posts.push(r.postData() ?? '');
    };
    page.on('request', seen);
    const box = page.getByRole('textbox', { name: '插播内容' });
    await box.fill('双击也只说一次');
    await page.getByRole('button', { name: '排队插入' }).dblclick();
    await expect.poll(() => box.inputValue(), wait).toBe('');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    expect(posts).toEqual([JSON.stringify({ kind: 'normal', text: '双击也只说一次' })]);

    // Its speech fails: the text comes back into the box with the failure beside it.
    world.cloud.speechFailStatus = 500;
    world.speech.failStatus = 500;
    try {
      await box.fill('这句说不出来');
      await page.getByRole('button', { name: '当前句后立即插播' }).click();
      const failure = page.getByTestId('insert-failure');
      await expect.poll(() => failure.textContent(), { timeout: 30_000 }).toMatch(/^「这句说不出来」没有播出:互动回复TTS失败: /);
      expect(await box.inputValue()).toBe('这句说不出来');
      await page.screenshot({ path: '/tmp/quillon-console-insert-failed.png' });
    } finally {
      world.cloud.speechFailStatus = 0;
      world.speech.failStatus = 0;
      page.off('request', seen);
    }
    await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
    await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
  });

  it('marks "讲解中" on the product being heard: the clicked one at once, the next when its first line sounds', async () => {
    const { page, api } = world;
    // Three products of three lines each, every line a clip of its own (two would not fit in one).
    const third = await api.call<{ id: string }>('POST', '/api/products', { title: '暖手宝', sellingPoints: '充一次用一天', price: '29' });
    const products = [...shop.products, third.json.id];
    const set = await api.call('PUT', `/api/rooms/${shop.room}/products`, products.map((productId) => ({ productId, isFocus: false })));
    expect(set.status, set.text).toBe(200);
    const names = ['一号', '二号', '三号'];
    const lineOf = (i: number, n: number, round = '') => `${names[i]}商品${round}第${n}句`.padEnd(40, '好');
    for (const [i, id] of products.entries()) {
      const put = await api.call('PUT', `/api/rooms/${shop.room}/scripts/${id}`, {
        lines: [1, 2, 3].map((n) => ({ type: '卖点', text: lineOf(i, n) })),
      });
      expect(put.status, put.text).toBe(200);
    }
    // The rounds written during the broadcast are in their product's words too (a request names
    // the product by its rounds so far): the clicked product's first turn may be one of them, when
    // its stored lines were queued before the click and dropped by it.
    let rounds = 0;
    const writeRound = (r: Recorded) => {
      const asked = (JSON.parse(r.body || '{}') as { messages?: { content?: string }[] }).messages?.map((m) => m.content ?? '').join('\n') ?? '';
      const i = names.findIndex((n) => asked.includes(`${n}商品`));
      if (i < 0) return { body: chatReply(script()) };
      const round = `第${++rounds}轮`;
      return { body: chatReply([1, 2, 3].map((n) => `卖点｜${lineOf(i, n, round)}`).join('\n')) };
    };
    const chat = [
      [world.model, '/v1/chat/completions'],
      [world.cloud, '/api/v1/model-gateway/v1/chat/completions'],
    ] as const;
    for (const [fake, path] of chat) fake.on('POST', path, writeRound);
    const config = (await api.call<Record<string, unknown>>('GET', '/api/config')).json;
    delete config.cloudVoiceClone;
    expect((await api.call('PUT', '/api/config', { ...config, segmentGapMs: 100 })).status).toBe(200);
    await goLive();
    try {
      const now = page.getByTestId('now-speaking');
      await expect.poll(async () => /商品第/.test((await now.textContent()) ?? ''), wait).toBe(true);

      // What the row marked and the sentence shown say, together, every 50 ms.
      await page.evaluate(() => {
        const w = window as unknown as { __marks: { mark: string; said: string }[] };
        w.__marks = [];
        setInterval(() => {
          const mark = document.querySelector<HTMLElement>('.qn-live__product.is-current')?.dataset.product ?? '';
          w.__marks.push({ mark, said: document.querySelector('[data-testid="now-speaking"]')?.textContent ?? '' });
        }, 50);
      });
      const marked = () => page.evaluate(() => document.querySelector<HTMLElement>('.qn-live__product.is-current')?.dataset.product ?? '');
      // The product two places on: not the one the loop would come to next anyway.
      const target = products[(products.indexOf(await marked()) + 2) % 3];
      // The samples are judged from the moment the click reaches the page, which on a busy
      // machine may come seconds after it was asked for (the loop has moved on meanwhile, and
      // may have come to the target by itself).
      await page.evaluate((id) => {
        const w = window as unknown as { __marks: unknown[]; __clickedAt?: number };
        const seen = (e: Event) => {
          if (!(e.target instanceof Element) || !e.target.closest(`[data-product="${id}"]`)) return;
          w.__clickedAt = w.__marks.length;
          document.removeEventListener('click', seen, true);
        };
        document.addEventListener('click', seen, true);
      }, target);
      await page.locator(`[data-product="${target}"]`).getByRole('button', { name: '讲这个' }).click();
      const from = await page.evaluate(() => (window as unknown as { __clickedAt?: number }).__clickedAt ?? -1);
      expect(from).toBeGreaterThanOrEqual(0);
      await expect.poll(marked).toBe(target);
      const productOf = (said: string) => products[names.findIndex((n) => said.startsWith(n))] ?? '';
      const sampled = async () =>
        (await page.evaluate(() => (window as unknown as { __marks: { mark: string; said: string }[] }).__marks)).slice(from);
      // Sampled until the clicked product was heard and the mark went on to another one.
      const heardAt = (xs: { mark: string; said: string }[]) => xs.findIndex((x) => productOf(x.said) === target);
      await expect
        .poll(
          async () => {
            const xs = await sampled();
            const at = heardAt(xs);
            return at >= 0 && xs.slice(at).some((x) => x.mark !== target);
          },
          { timeout: 60_000 },
        )
        .toBe(true);
      const samples = await sampled();
      const shown = samples.findIndex((x) => x.mark === target);
      const heard = heardAt(samples);
      expect(shown).toBeGreaterThanOrEqual(0);
      expect(heard).toBeGreaterThanOrEqual(shown);
      for (const [i, x] of samples.entries()) {
        // Until its first line sounds the clicked product is marked; then the product heard.
        if (i >= shown && i < heard) expect(x.mark, `sample ${i}: ${x.said}`).toBe(target);
        if (i >= heard && productOf(x.said) !== '') expect(x.mark, `sample ${i}: ${x.said}`).toBe(productOf(x.said));
        // The mark moves on only with a sentence that starts.
        const prev = samples[i - 1];
        if (i > heard && prev && x.mark !== prev.mark) expect(x.said, `sample ${i}: the mark moved within "${x.said}"`).not.toBe(prev.said);
      }
    } finally {
      const stop = await api.call('POST', `/api/rooms/${shop.room}/stop`);
      for (const [fake, path] of chat) fake.on('POST', path, () => ({ body: chatReply(script()) }));
      expect(stop.status, stop.text).toBe(200);
      await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
    }
    expect(world.pageErrors).toEqual([]);
  });

  // The server cuts the script line that plays when it takes "讲这个" (the next line of that
  // product too, when it began just before the request came): from then until the asked product
  // speaks the panel says it is switching, never a line that is no longer being said.
  it('says it is switching from the answer to "讲这个" until the asked product speaks', async () => {
    const { page, api } = world;
    const names = ['一号', '二号', '三号', '四号'];
    const more = [];
    for (const [title, price] of [['围脖', '59'], ['羽绒服', '399']]) more.push((await api.call<{ id: string }>('POST', '/api/products', { title, sellingPoints: '暖和', price })).json.id);
    const products = [...shop.products, ...more];
    const target = products[3]!;
    const set = await api.call('PUT', `/api/rooms/${shop.room}/products`, products.map((productId) => ({ productId, isFocus: false })));
    expect(set.status, set.text).toBe(200);
    // Filled out with a word of their own: the test before speaks lines of the same names, and
    // the last of them may still be on the panel (drawn on its beat) when this broadcast begins.
    const lineOf = (i: number, n: number, round = '') => `${names[i]}商品${round}第${n}句`.padEnd(40, '暖');
    for (const [i, id] of products.entries()) {
      const put = await api.call('PUT', `/api/rooms/${shop.room}/scripts/${id}`, { lines: [1, 2, 3].map((n) => ({ type: '卖点', text: lineOf(i, n) })) });
      expect(put.status, put.text).toBe(200);
    }
    let rounds = 0;
    const writeRound = (r: Recorded) => {
      const asked = (JSON.parse(r.body || '{}') as { messages?: { content?: string }[] }).messages?.map((m) => m.content ?? '').join('\n') ?? '';
      const i = names.findIndex((n) => asked.includes(`${n}商品`));
      if (i < 0) return { body: chatReply(script()) };
      const round = `第${++rounds}轮`;
      return { body: chatReply([1, 2, 3].map((n) => `卖点｜${lineOf(i, n, round)}`).join('\n')) };
    };
    const chat = [
      [world.model, '/v1/chat/completions'],
      [world.cloud, '/api/v1/model-gateway/v1/chat/completions'],
    ] as const;
    for (const [fake, path] of chat) fake.on('POST', path, writeRound);
    // The asked product's speech waits until the test lets it go: the switch is seen for as long.
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const speech = '/api/v1/model-gateway/v1/audio/speech';
    const { cloud } = world;
    const speak = async (r: Recorded) => {
      if (r.body.includes(names[3]!)) await held;
      if (cloud.speechFailStatus || (cloud.speechFailsOn !== '' && r.body.includes(cloud.speechFailsOn))) {
        return { status: cloud.speechFailStatus || 500, body: JSON.stringify({ error: { message: 'injected failure', code: 'Throttling' } }) };
      }
      return { type: 'audio/wav', body: clipWav() };
    };
    cloud.on('POST', speech, speak);
    await goLive();
    try {
      const now = page.getByTestId('now-speaking');
      await expect.poll(async () => /^一号商品.*暖$/.test((await now.textContent()) ?? ''), wait).toBe(true);
      // What the panel says, every 10 ms, from the click on.
      await page.evaluate(() => {
        const w = window as unknown as { __said: { said: string; muted: boolean }[] };
        w.__said = [];
        setInterval(() => {
          const el = document.querySelector('[data-testid="now-speaking"]');
          w.__said.push({ said: el?.textContent ?? '', muted: el?.classList.contains('is-muted') ?? false });
        }, 10);
      });
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/live/focus'));
      await page.locator(`[data-product="${target}"]`).getByRole('button', { name: '讲这个' }).click();
      expect((await answered).status()).toBe(204);
      const switching = '正在切换到「羽绒服」…';
      await expect.poll(() => now.textContent(), wait).toBe(switching);
      expect(await now.evaluate((e) => e.classList.contains('is-muted'))).toBe(true);
      for (const [width, height] of [[1280, 820], [960, 640]] as const) {
        await page.setViewportSize({ width, height });
        await page.getByRole('region', { name: '正在播报' }).scrollIntoViewIfNeeded();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.screenshot({ path: `/tmp/quillon-console-switching-${width}x${height}.png` });
      }
      await page.setViewportSize({ width: 1280, height: 820 });
      release();
      // Until the sampler has seen the asked product's first line.
      const sampled = () => page.evaluate(() => (window as unknown as { __said: { said: string }[] }).__said.map((x) => x.said));
      await expect.poll(async () => (await sampled()).some((x) => x.startsWith('四号商品')), wait).toBe(true);
      const said = await sampled();
      const from = said.indexOf(switching);
      const to = said.findIndex((x) => x.startsWith('四号商品'));
      expect(from).toBeGreaterThanOrEqual(0);
      expect(to).toBeGreaterThan(from);
      // From the switch on, nothing but the switch until the asked product is heard.
      expect(said.slice(from, to).filter((x) => x !== switching)).toEqual([]);
    } finally {
      release();
      const stop = await api.call('POST', `/api/rooms/${shop.room}/stop`);
      for (const [fake, path] of chat) fake.on('POST', path, () => ({ body: chatReply(script()) }));
      cloud.on('POST', speech, (r) => {
        if (cloud.speechFailStatus || (cloud.speechFailsOn !== '' && r.body.includes(cloud.speechFailsOn))) {
          return { status: cloud.speechFailStatus || 500, body: JSON.stringify({ error: { message: 'injected failure', code: 'Throttling' } }) };
        }
        return { type: 'audio/wav', body: clipWav() };
      });
      expect(stop.status, stop.text).toBe(200);
      await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
    }
    expect(world.pageErrors).toEqual([]);
  });

  it('gives "讲解中" back to the product heard when the clicked one cannot be spoken and is passed over', async () => {
    const { page, api } = world;
    // A third product whose every line fails at speech, the lines written for it too.
    const title = '静音款';
    const mute = (await api.call<{ id: string }>('POST', '/api/products', { title, sellingPoints: '说不出来', price: '9' })).json.id;
    const products = [...shop.products.slice(0, 2), mute];
    const set = await api.call('PUT', `/api/rooms/${shop.room}/products`, products.map((productId) => ({ productId, isFocus: false })));
    expect(set.status, set.text).toBe(200);
    const lines = (round: string) => [1, 2, 3].map((n) => `${title}${round}第${n}句`.padEnd(40, '好'));
    const put = await api.call('PUT', `/api/rooms/${shop.room}/scripts/${mute}`, { lines: lines('').map((text) => ({ type: '卖点', text })) });
    expect(put.status, put.text).toBe(200);
    let rounds = 0;
    const writeRound = (r: Recorded) =>
      r.body.includes(title) ? { body: chatReply(lines(`第${++rounds}轮`).map((l) => `卖点｜${l}`).join('\n')) } : { body: chatReply(script()) };
    const chat = [
      [world.model, '/v1/chat/completions'],
      [world.cloud, '/api/v1/model-gateway/v1/chat/completions'],
    ] as const;
    for (const [fake, path] of chat) fake.on('POST', path, writeRound);
    world.cloud.speechFailsOn = title;
    world.speech.failsOn = title;
    await goLive();
    try {
      const marked = () => page.evaluate(() => document.querySelector<HTMLElement>('.qn-live__product.is-current')?.dataset.product ?? '');
      await expect.poll(marked, wait).not.toBe('');
      await page.locator(`[data-product="${mute}"]`).getByRole('button', { name: '讲这个' }).click();
      await expect.poll(marked).toBe(mute);
      // Its lines cannot be spoken: the loop goes on to another product, and the mark with it
      // (well before the mark's own hold of a minute runs out).
      await expect.poll(marked, { timeout: 40_000 }).not.toBe(mute);
      expect(shop.products.slice(0, 2)).toContain(await marked());
    } finally {
      world.cloud.speechFailsOn = '';
      world.speech.failsOn = '';
      const stop = await api.call('POST', `/api/rooms/${shop.room}/stop`);
      for (const [fake, path] of chat) fake.on('POST', path, () => ({ body: chatReply(script()) }));
      expect(stop.status, stop.text).toBe(200);
      await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
    }
    expect(world.pageErrors).toEqual([]);
  });

  it('keeps the insert buttons in place while sentences of one and of several lines follow each other, the health changes and the stop is confirmed', async () => {
    const { page, api } = world;
    // Credit enough for no low-credit alert: the health card goes between "正常" and one alert.
    world.cloud.quota = 50_000;
    await page.reload();
    // A name long enough that at 960 px the stop's confirmation has no room left beside it.
    const named = async (name: string) => {
      const room = (await api.call<Record<string, unknown>>('GET', `/api/rooms/${shop.room}`)).json;
      const put = await api.call('PUT', `/api/rooms/${shop.room}`, { ...room, name });
      expect(put.status, put.text).toBe(200);
    };
    await named('晚场好物 · 周末家居专场');
    // Every product's lines, stored and written during the broadcast, short and long ones by turns,
    // each a clip of its own (a short and a long one do not fit in one).
    const lines = (tag: string) =>
      [1, 2].flatMap((n) => [
        { type: '卖点', text: `${tag}第${n}短句` },
        { type: '场景', text: `${tag}第${n}长句`.padEnd(64, '，这款真的很好用') },
      ]);
    for (const id of shop.products) {
      const put = await api.call('PUT', `/api/rooms/${shop.room}/scripts/${id}`, { lines: lines('一') });
      expect(put.status, put.text).toBe(200);
    }
    let rounds = 0;
    const writeRound = () => ({ body: chatReply(lines(`第${++rounds}轮`).map((l) => `${l.type}｜${l.text}`).join('\n')) });
    const chat = [
      [world.model, '/v1/chat/completions'],
      [world.cloud, '/api/v1/model-gateway/v1/chat/completions'],
    ] as const;
    for (const [fake, path] of chat) fake.on('POST', path, writeRound);
    const shots: string[] = [];
    try {
      for (const [width, height] of [
        [960, 640],
        [1280, 820],
      ]) {
        await page.setViewportSize({ width, height });
        await goLive();
        await page.getByRole('textbox', { name: '插播内容' }).fill('库存只剩最后 20 件了');
        // Where the two insert buttons are in the scrolled main area (the clicks below may scroll
        // it) and what is being said, every 30 ms, in the page.
        await page.evaluate(() => {
          const w = window as unknown as { __spots: { said: string; lines: number; tops: number[] }[]; __sampler: number };
          w.__spots = [];
          w.__sampler = window.setInterval(() => {
            const said = document.querySelector<HTMLElement>('[data-testid="now-speaking"]')!;
            const buttons = Array.from(document.querySelectorAll<HTMLElement>('.qn-live__insertbtns button'));
            const main = document.querySelector<HTMLElement>('.qn-main')!;
            const top = main.getBoundingClientRect().top - main.scrollTop;
            // The lines the text takes: its line boxes, one top each.
            const text = document.createRange();
            text.selectNodeContents(said);
            w.__spots.push({
              said: said.textContent ?? '',
              lines: new Set(Array.from(text.getClientRects(), (r) => Math.round(r.top))).size,
              tops: buttons.map((b) => b.getBoundingClientRect().top - top),
            });
          }, 30);
        });
        const spots = () => page.evaluate(() => (window as unknown as { __spots: { said: string; lines: number; tops: number[] }[] }).__spots);
        // Until short and long sentences have both been shown twice.
        const kinds = (xs: { said: string }[]) => new Set(xs.filter((x) => /[短长]句/.test(x.said)).map((x) => x.said));
        await expect.poll(async () => kinds(await spots()).size, { timeout: 60_000 }).toBeGreaterThanOrEqual(4);
        // The health changes while they do: the comment source (capture on, no dashboard open)
        // is a warning until capture is switched off, and again once it is on.
        const health = page.getByRole('region', { name: '直播健康状态' }).getByRole('status');
        const capture = page.getByRole('checkbox', { name: '评论抓取' });
        const level = (want: string) => expect.poll(() => health.getAttribute('data-level'), wait).toBe(want);
        const picture = async (name: string) => {
          // Scrolled back, and drawn so (two frames on).
          await page.evaluate(() => {
            document.querySelector('.qn-main')?.scrollTo(0, 0);
            return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          });
          await page.screenshot({ path: `/tmp/quillon-console-${name}-${width}x${height}.png` });
        };
        await level('warn');
        await picture('warn');
        await capture.click();
        await level('ok');
        await picture('ok');
        await capture.click();
        await level('warn');
        // The stop's confirmation, asked and withdrawn.
        const controls = page.getByRole('region', { name: '直播状态' });
        await controls.getByRole('button', { name: '关闭直播' }).click();
        await expect.poll(() => controls.getByRole('button', { name: '确认关闭' }).isVisible(), wait).toBe(true);
        await picture('confirm');
        await controls.getByRole('button', { name: '取消' }).click();
        await expect.poll(() => controls.getByRole('button', { name: '关闭直播' }).isVisible(), wait).toBe(true);
        const seen = await spots();
        await page.evaluate(() => clearInterval((window as unknown as { __sampler: number }).__sampler));
        expect(seen.some((x) => x.lines === 1) && seen.some((x) => x.lines > 1), JSON.stringify(seen.map((x) => x.lines))).toBe(true);
        const tops = new Set(seen.map((x) => x.tops.join(',')));
        expect([...tops], `${width} × ${height}`).toHaveLength(1);
        // A long sentence, for the picture.
        await expect.poll(() => page.getByTestId('now-speaking').textContent(), { timeout: 30_000 }).toMatch(/长句/);
        const shot = `/tmp/quillon-console-${width}x${height}.png`;
        await page.screenshot({ path: shot });
        shots.push(shot);
        const stop = await api.call('POST', `/api/rooms/${shop.room}/stop`);
        expect(stop.status, stop.text).toBe(200);
        await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
      }
    } finally {
      await named('晚场好物');
      world.cloud.quota = 1500;
      await page.setViewportSize({ width: 1280, height: 820 });
      for (const [fake, path] of chat) fake.on('POST', path, () => ({ body: chatReply(script()) }));
    }
    expect(shots).toHaveLength(2);
    expect(world.pageErrors).toEqual([]);
  });

  it('shows the anchor feed and its comments, answers one and sends the settings; a restart leaves no LIVE', async () => {
    const { page } = world;
    // The page's clock is the test's: it runs as usual until it is paused below. What the page
    // reads of the anchor status and the socket's "comment" events, in the order they happen.
    await page.goto('about:blank'); // a fresh page, on the installed clock, with a new socket
    await page.clock.install();
    const order: { what: 'read' | 'comment'; read?: Request }[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/anchor/status')) order.push({ what: 'read', read: r });
    });
    page.on('websocket', (ws) =>
      ws.on('framereceived', (f) => {
        if (typeof f.payload === 'string' && f.payload.includes('"type":"comment"')) order.push({ what: 'comment' });
      }),
    );
    await goLive();
    const panel = page.getByRole('region', { name: '评论管理' });
    const status = panel.getByTestId('anchor-status');
    await expect.poll(() => status.textContent(), wait).toBe('未连接');
    await expect.poll(() => panel.getByText('还没有评论').isVisible()).toBe(true);

    const beat = (panelFound: boolean) => world.api.call('POST', '/api/anchor/heartbeat', { url: 'https://anchor.douyin.com/anchor/dashboard', panelFound });
    expect((await beat(false)).status).toBeLessThan(300);
    await expect.poll(() => status.textContent(), wait).toBe('未找到评论区');
    expect(await panel.getByText('中控台窗口里没找到「互动评论」卡片：请在那个窗口切到「直播大屏」页并保持可见。').isVisible()).toBe(true);

    expect((await beat(true)).status).toBeLessThan(300);
    // From here the window is open, as the desktop program tells it every 3 s: a heartbeat older
    // than 10 s is a window gone (on two busy cores the steps below took longer than that).
    const beating = setInterval(() => void beat(true).catch(() => {}), 3000);
    onTestFinished(() => clearInterval(beating));
    // Automatic answers are on by default: off first, so that the answer below is the manual one.
    const autoReply = panel.getByRole('checkbox', { name: '主播随机回应' });
    await expect.poll(() => autoReply.isChecked(), wait).toBe(true);
    await autoReply.click();
    await expect.poll(() => autoReply.isChecked(), wait).toBe(false);
    const posted = await world.api.call('POST', '/api/anchor/comments', {
      items: [
        { kind: 'comment', user: '小王', text: '这个杯子多少钱，能不能便宜一点，我想买两个送给家里的老人和孩子用' },
        { kind: 'like', user: '小李', text: '为主播点赞了' },
      ],
    });
    expect(posted.status, posted.text).toBeLessThan(300);
    const items = panel.getByRole('listitem');
    await expect.poll(() => items.count(), wait).toBe(2);
    expect(await status.textContent()).toMatch(/^已连接 · \d+ 条$/);
    const like = items.filter({ hasText: '小李' });
    expect(await like.getByText('点赞', { exact: true }).isVisible()).toBe(true);

    // A manual answer: "回应中…" once the server took it, then the server's outcome, read as soon
    // as the socket brings its "comment" event. With the page's clock stopped no timed read runs,
    // so a read that follows the event is the event's; the clock stays stopped until that read.
    const wang = items.filter({ hasText: '小王' });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const mark = order.length;
    const taken = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/anchor/reply'));
    await wang.getByRole('button', { name: '回应' }).click();
    expect((await taken).status()).toBe(204);
    // The button is free once the page has the answer, and the store then marks the comment.
    await expect.poll(() => wang.locator('[aria-busy]').count()).toBe(0);
    const readAfterComment = () => {
      const since = order.slice(mark);
      const c = since.findIndex((e) => e.what === 'comment');
      return c >= 0 ? since.slice(c).find((e) => e.what === 'read')?.read : undefined;
    };
    await expect.poll(() => readAfterComment() !== undefined, { timeout: 30_000 }).toBe(true);
    // That read brings the outcome.
    const answer = (await (await readAfterComment()!.response())!.json()) as { recent: { user: string; status?: string }[] };
    expect(answer.recent.find((c) => c.user === '小王')?.status).toMatch(/^(replied|skipped|skipped-busy|failed)$/);
    // The page's beat draws what the store holds: the mark, or the outcome if the read's answer is in.
    await page.clock.runFor(400);
    await expect.poll(async () => /回应中…|已回应|已跳过|太频繁|失败/.test((await wang.textContent()) ?? '')).toBe(true);
    await page.clock.resume();
    await expect.poll(async () => /已回应|已跳过|太频繁|失败/.test((await wang.textContent()) ?? ''), { timeout: 10_000 }).toBe(true);
    // Beside a comment of several lines its outcome stays on one.
    const lines = (el: Element) => {
      const r = document.createRange();
      r.selectNodeContents(el);
      return new Set(Array.from(r.getClientRects(), (x) => Math.round(x.top))).size;
    };
    expect(await wang.locator('.qn-comments__text').evaluate(lines)).toBeGreaterThan(1);
    expect(await wang.locator('.qn-comments__line .qn-badge').evaluate(lines)).toBe(1);

    // Auto-reply and the interval reach the server.
    await autoReply.click();
    await chooseOption(page, panel.getByRole('combobox', { name: '回应间隔' }), '45 秒');
    await eventually(async () => {
      const a = (await world.api.call<{ autoReply: boolean; replyEverySec: number }>('GET', '/api/anchor/status')).json;
      return a.autoReply && a.replyEverySec === 45 ? true : undefined;
    }, 'anchor settings');
    // The anchor window goes (its heartbeats stop): once the last is 10 s old the panel says so
    // and offers to open it again.
    clearInterval(beating);
    await expect.poll(() => status.textContent(), { timeout: 30_000 }).toBe('未连接');
    await panel.getByRole('button', { name: '连接抖音中控台' }).click();
    await expect.poll(() => world.bridge.names().includes('open_anchor')).toBe(true);

    // The server restarts: the console shows the idle view, never a stale LIVE.
    await world.restartServer();
    await expect.poll(() => page.getByRole('region', { name: '本场状态' }).isVisible(), { timeout: 30_000 }).toBe(true);
    expect(await page.getByText('● LIVE').count()).toBe(0);
    expect(await page.getByRole('region', { name: '本场状态' }).textContent()).toMatch(/本场已结束|直播已意外结束|开播失败/);
  });
});
