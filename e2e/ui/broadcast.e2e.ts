// A stream the server's death cut in three (two automatic resumes) is one broadcast on every
// page, against the real server: the console's clock runs from its first start and its comments
// panel says where the comments before the resume went; after the stop, the room card, home, the
// calendar and the record page (its totals first, then its segments one after another).
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import * as T from '../../web/src/types';
import { eventually, makeShop, type Shop, signedIn, World } from '../harness/harness';

let world: World;
let shop: Shop;
beforeAll(async () => {
  world = await signedIn();
  shop = await makeShop(world.api);
});
afterAll(async () => {
  await world?.close();
});

const wait = { timeout: 20_000 };
// Two kills of the server, each started again and followed by the page.
const killsBound = 180_000;
const current = async () => (await world.api.call<T.Current>('GET', '/api/live/current')).json;
const sessions = async () => (await world.api.call<T.LiveSession[]>('GET', `/api/rooms/${shop.room}/sessions`)).json;
const spoken = (id: string, n = 1) =>
  eventually(async () => ((await sessions()).some((s) => s.id === id && s.sentences >= n) ? true : undefined), `${n} sentences of ${id}`);
const seconds = (clock: string) => clock.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);

// Two frames after a resize or a scroll, so that a screenshot shows what the page drew there (one
// taken at once may catch tiles not yet rastered: a card's background without its text).
const drawn = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function shots(page: Page, name: string) {
  for (const [width, height] of [
    [960, 640],
    [1280, 820],
  ]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => document.querySelector('.qn-main')?.scrollTo(0, 0));
    await drawn(page);
    await page.screenshot({ path: `/tmp/quillon-broadcast-${name}-${width}x${height}.png` });
    const longer = await page.evaluate(() => {
      const m = document.querySelector('.qn-main');
      return !!m && m.scrollHeight > m.clientHeight;
    });
    if (longer) {
      await page.evaluate(() => document.querySelector('.qn-main')?.scrollTo(0, 1e6));
      await drawn(page);
      await page.screenshot({ path: `/tmp/quillon-broadcast-${name}-${width}x${height}-end.png` });
    }
  }
  await page.setViewportSize({ width: 1280, height: 820 });
}

describe('a broadcast resumed twice', () => {
  it('reads as one: the console from its first start, then the room card, home, the calendar and its record', async () => {
    const { page } = world;
    // Clips of a second: the first segment speaks a few before the server dies, so that a clock
    // from the first start and one from the live session's are seconds apart.
    world.cloud.clipMs = 1_000;
    const start = await world.api.call<T.StartRoomResponse>('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const first = start.json.sessionId;
    await eventually(async () => ((await current()).state === 'running' ? true : undefined), 'running');
    await spoken(first, 5);
    await world.open(`#/rooms/${shop.room}/live`);

    const ids = [first];
    for (const n of [1, 2]) {
      await expect.poll(() => page.getByText('● LIVE').isVisible(), wait).toBe(true);
      await world.restartServer();
      const resumed = await world.api.call<T.AutoResumeStarted>('POST', '/api/live/autoresume', { reason: 'server-died' });
      expect(resumed.status, resumed.text).toBe(200);
      expect(resumed.json.count).toBe(n);
      ids.push(resumed.json.sessionId);
      await spoken(resumed.json.sessionId);
    }
    const firstStart = (await sessions()).find((s) => s.id === first)!.startedAt;
    const live = await current();
    expect(live.sessionId).toBe(ids[2]);
    expect(live.broadcast).toMatchObject({ id: first, startedAt: firstStart, segments: 3, resumes: 2, sessionIds: ids });

    // The console: its clock from the first start (the live session began seconds ago), its
    // record card the third segment's, its comments panel pointing to the second.
    expect(live.startedAt - firstStart).toBeGreaterThanOrEqual(3_000);
    // What the clock shows and when, read at once: the whole seconds since the first start, or
    // one less (it is drawn on the page's beat).
    const shown = () =>
      page.evaluate(() => ({ text: document.querySelector('[aria-label="已播时长"]')?.textContent ?? '', now: Date.now() }));
    await expect
      .poll(async () => {
        const { text, now } = await shown();
        return Math.floor((now - firstStart) / 1000) - seconds(text);
      }, wait)
      .toBeOneOf([0, 1]);
    const card = page.getByRole('region', { name: '本场记录' });
    await expect.poll(() => card.getByText('第 3 段 · 自动复播 2 次').isVisible(), wait).toBe(true);
    const comments = page.getByRole('region', { name: '评论管理' });
    const note = comments.getByRole('note');
    await expect.poll(() => note.textContent(), wait).toContain('复播前收到的评论和给出的回应，条数记在上一段的记录里');
    expect(await note.getByRole('link', { name: '查看上一段' }).getAttribute('href')).toBe(`#/rooms/${shop.room}/sessions/${ids[1]}`);
    await shots(page, 'console');

    const stop = await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
    expect(stop.status, stop.text).toBe(200);
    await eventually(async () => ((await current()).state === 'idle' ? true : undefined), 'idle');
    const summary = (await world.api.call<T.RoomSummary>('GET', `/api/rooms/${shop.room}`)).json;
    expect(summary).toMatchObject({ sessionCount: 3, broadcastCount: 1, resumeCount: 2, lastBroadcast: { id: first, segments: 3 } });
    const length = summary.lastBroadcast!.durationMs;
    const hm = `${Math.floor(length / 3_600_000)} 时 ${Math.floor((length % 3_600_000) / 60_000)} 分`;

    // The rooms page: one 场 on the card, its resumes beside it; one pill in the calendar.
    await world.open('#/rooms');
    const room = page.locator(`[data-room="${shop.room}"]`);
    await expect.poll(() => room.locator('.qn-room__host').textContent(), wait).toBe('小小美·共 1 场· 自动复播 2 次');
    expect(await room.locator('.qn-room__sub').textContent()).toBe(`2 个商品 · 上次 ${hm}`);
    const pills = page.getByRole('region', { name: '直播排期' }).locator('.qn-cal__pill');
    await expect.poll(() => pills.count(), wait).toBe(1);
    expect(await pills.getAttribute('title')).toMatch(/^\d\d:\d\d 晚场好物 · 自动复播 2 次$/);
    await shots(page, 'rooms');

    // Home: today one 场 with its resumes, the recent room's length the broadcast's.
    await world.open('#/');
    const tile = page.getByRole('region', { name: '今日数据' }).locator('.qn-home__tile').filter({ hasText: '今日开播场次' });
    await expect.poll(() => tile.locator('.qn-home__tile-value').textContent(), wait).toBe('1 场自动复播 2 次');
    const row = page.getByRole('table', { name: '最近直播间' }).getByRole('row').filter({ hasText: '晚场好物' });
    expect(await row.getByRole('cell').nth(5).textContent()).toBe(`${hm}自动复播 2 次`);
    await shots(page, 'home');

    // The record, from the card: the broadcast's totals first, then its three segments, the last
    // one (the card's link) marked.
    await world.open('#/rooms');
    await room.getByRole('link', { name: '共 1 场' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), wait).toBe(`#/rooms/${shop.room}/sessions/${ids[2]}`);
    const sections = page.locator('[data-page="SessionRecordPage"] section[aria-label]');
    await expect.poll(() => sections.evaluateAll((els) => els.map((el) => el.getAttribute('aria-label'))), wait).toEqual([
      '本场汇总',
      '第 1 段',
      '第 2 段',
      '第 3 段',
    ]);
    expect(await page.getByRole('region', { name: '第 3 段' }).getAttribute('aria-current')).toBe('true');
    const totals = page.getByRole('region', { name: '本场汇总' });
    expect(await totals.locator('[data-total="时长"] .qn-rec__note').textContent()).toMatch(/^自动复播 2 次 · 复播前中断 [\d.]+ 秒$/);
    const record = (await world.api.call<T.SessionRecord>('GET', `/api/sessions/${ids[2]}/record`)).json;
    const sum = record.broadcast.records.reduce((n, r) => n + r.totals.sentences, 0);
    expect(sum).toBeGreaterThanOrEqual(3);
    expect(await totals.locator('[data-total="播报条数"] dd').first().textContent()).toBe(`${sum} 条`);
    for (const [i, id] of ids.entries()) {
      const segment = page.getByRole('region', { name: `第 ${i + 1} 段` });
      expect(await segment.getAttribute('data-segment')).toBe(id);
      // Each segment's own first page is read as it is shown.
      await expect.poll(() => segment.getByRole('list', { name: `第 ${i + 1} 段过程` }).locator('li[data-kind="start"]').count()).toBe(1);
    }
    expect(await page.locator('.qn-page__sub').textContent()).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d 开播 · 已结束 · 手动下播 · 自动复播 2 次$/);
    await shots(page, 'record');
    expect(world.pageErrors).toEqual([]);
  }, killsBound);
});
