// What happened while nobody watched, against the real server: the live console's timeline of
// the running broadcast (its start, a pause and its resume, a focus change), a past session's
// record opened from the rooms page and from home (totals first, then the timeline), and the
// bell after automatic resumes of a broadcast the server's death ended: each resume announced
// once, the refusal at the cap loud (beeps), none of them again after a reload, no system
// notification of them from the page (the desktop program sends it), and the sessions of one
// broadcast linked in their records.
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
// Four kills of the server, each started again and followed by the page: a minute or more on two
// busy cores (80 s seen), so a bound of its own against a hang.
const killsBound = 240_000;
const current = async () => (await world.api.call<T.Current>('GET', '/api/live/current')).json;
const liveSession = async () => {
  const c = await current();
  return c.state === 'running' && c.sessionId ? c.sessionId : undefined;
};
// The live session has spoken (its own count, written at every clip).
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
const rows = (page: Page, region: string) => page.getByRole('list', { name: region }).locator('li');
const kinds = async (page: Page, region: string) => rows(page, region).evaluateAll((els) => els.map((el) => (el as HTMLElement).dataset.kind));
// What the operator and the resumes did, without the windows that come on their own (the
// silences, and faults).
const story = async (page: Page, region: string) => (await kinds(page, region)).filter((k) => k !== 'silence' && k !== 'fault');

// Pictures at the window's two sizes; a page longer than the window also at its end.
async function shots(page: Page, name: string) {
  for (const [width, height] of [
    [960, 640],
    [1280, 820],
  ]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => document.querySelector('.qn-main')?.scrollTo(0, 0));
    await page.screenshot({ path: `/tmp/quillon-record-${name}-${width}x${height}.png` });
    const longer = await page.evaluate(() => {
      const m = document.querySelector('.qn-main');
      return !!m && m.scrollHeight > m.clientHeight;
    });
    if (longer) {
      await page.evaluate(() => document.querySelector('.qn-main')?.scrollTo(0, 1e6));
      await page.screenshot({ path: `/tmp/quillon-record-${name}-${width}x${height}-end.png` });
    }
  }
  await page.setViewportSize({ width: 1280, height: 820 });
}

describe('a broadcast\'s record', () => {
  it('the console shows the running broadcast\'s timeline: its start, a pause, its resume, a focus change', async () => {
    const { page } = world;
    const start = await world.api.call<T.StartRoomResponse>('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    await eventually(liveSession, 'running');
    await world.open(`#/rooms/${shop.room}/live`);
    const card = page.getByRole('region', { name: '本场记录' });
    await expect.poll(() => kinds(page, '本场过程'), wait).toContain('start');
    expect(await card.getByText('开始直播').isVisible()).toBe(true);

    await page.getByRole('button', { name: '暂停播报' }).click();
    await expect.poll(() => kinds(page, '本场过程'), wait).toContain('pause');
    await page.getByRole('button', { name: '继续播报' }).click();
    await expect.poll(() => kinds(page, '本场过程'), wait).toContain('unpause');
    // A product not being presented: one with its 讲这个 button (by its id: the mark moves on
    // with what is heard, and the button with it).
    const unmarked = page.locator('[data-product]').filter({ has: page.getByRole('button', { name: '讲这个' }) });
    await expect.poll(() => unmarked.count(), wait).toBe(1);
    const other = (await unmarked.getAttribute('data-product'))!;
    const products = (await world.api.call<T.Product[]>('GET', '/api/products')).json;
    const otherTitle = products.find((p) => p.id === other)!.title;
    await page.locator(`[data-product="${other}"]`).getByRole('button', { name: '讲这个' }).click();
    // Named by its title (the script's words of it, without markup).
    const focus = card.locator('[data-kind="focus"]');
    await expect.poll(() => focus.count(), wait).toBe(1);
    expect(await focus.textContent()).toContain(`改讲「`);
    expect(await focus.textContent()).toContain(otherTitle.replace(/<[^>]*>/g, ''));
    // In the order they happened.
    expect(await story(page, '本场过程')).toEqual(['start', 'pause', 'unpause', 'focus']);

    // The event log tells none of them as a line of its own.
    await page.getByText(/^事件日志\(\d+\)$/).click();
    const log = page.getByRole('region', { name: '事件日志' });
    await expect.poll(() => log.locator('tbody tr').count(), wait).toBeGreaterThan(0);
    expect(await log.locator('.qn-live__pill', { hasText: 'record' }).count()).toBe(0);
    await page.getByText(/^事件日志\(\d+\)$/).click();

    for (const [width, height] of [
      [960, 640],
      [1280, 820],
    ]) {
      await page.setViewportSize({ width, height });
      await card.scrollIntoViewIfNeeded();
      await page.screenshot({ path: `/tmp/quillon-record-console-${width}x${height}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 820 });
    await stopped();
    expect(world.pageErrors).toEqual([]);
  });

  it('a past session\'s record opens from the rooms page and from home: totals, then the timeline', async () => {
    const { page } = world;
    const sessions = (await world.api.call<T.LiveSession[]>('GET', `/api/rooms/${shop.room}/sessions`)).json;
    const last = sessions[0];
    expect(last.status).toBe('ended');

    const opened = async () => {
      await expect.poll(() => page.evaluate(() => location.hash), wait).toBe(`#/rooms/${shop.room}/sessions/${last.id}`);
      const totals = page.getByRole('region', { name: '本场汇总' });
      await expect.poll(() => totals.locator('[data-total]').evaluateAll((els) => els.map((el) => (el as HTMLElement).dataset.total)), wait).toEqual([
        '时长',
        '播报时长',
        '静音',
        '播报条数',
        '回应',
        '插播',
        '评论',
      ]);
      const sentences = await totals.locator('[data-total="播报条数"] dd').first().textContent();
      expect(sentences).toMatch(/^[\d,]+ 条$/);
      expect(Number(sentences!.replace(/\D/g, ''))).toBeGreaterThanOrEqual(last.sentences);
      expect(await story(page, '本场过程')).toEqual(['start', 'pause', 'unpause', 'focus', 'end']);
      expect(await rows(page, '本场过程').filter({ hasText: '手动下播' }).count()).toBe(1);
      // The subtitle: when, how it stands, why it ended.
      expect(await page.locator('.qn-page__sub').textContent()).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d 开播 · 已结束 · 手动下播$/);
    };

    await world.open('#/rooms');
    const card = page.locator(`[data-room="${shop.room}"]`);
    await card.getByRole('link', { name: `共 ${sessions.length} 场` }).click();
    await opened();
    await shots(page, 'page');

    await world.open('#/');
    const recent = page.getByRole('table', { name: '最近直播间' });
    await recent.getByRole('link', { name: /^\d\d-\d\d \d\d:\d\d$/ }).first().click();
    await opened();

    // A session that does not exist says so, with a retry.
    await world.open(`#/rooms/${shop.room}/sessions/sess-nope`);
    await expect.poll(() => page.getByTestId('read-failure').textContent(), wait).toContain('场次不存在');
    expect(world.pageErrors).toEqual([]);
  });

  it('the comment source is no fault before it came; once it came, losing it is one, in the record\'s words', async () => {
    const { page } = world;
    const start = await world.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const id = await eventually(liveSession, 'running');
    // Spoken with no dashboard open; then the dashboard signs in with its comment panel, loses it
    // and finds it again.
    await spoken(id);
    const beat = async (panelFound: boolean) => {
      const r = await world.api.call('POST', '/api/anchor/heartbeat', { url: 'https://anchor.douyin.com/anchor/dashboard', panelFound });
      expect(r.status, r.text).toBe(204);
    };
    const sourceFaults = async () =>
      (await world.api.call<T.SessionRecord>('GET', `/api/sessions/${id}/record`)).json.events.filter(
        (e) => e.kind === 'fault' && e.detail.fault === 'comment_source_lost',
      );
    await beat(true);
    await beat(false);
    await eventually(async () => ((await sourceFaults()).length > 0 ? true : undefined), 'the source lost');
    await beat(true);
    await eventually(async () => ((await sourceFaults())[0]?.endAt ? true : undefined), 'the source back');
    await stopped();

    await world.open(`#/rooms/${shop.room}/sessions/${id}`);
    await expect.poll(() => story(page, '本场过程'), wait).toEqual(['start', 'end']);
    const faults = rows(page, '本场过程').filter({ has: page.locator('.qn-tl__label', { hasText: '故障' }) });
    expect(await faults.allTextContents()).toEqual([expect.stringContaining('评论来源断开：中控台窗口里没找到「互动评论」')]);
    expect(await faults.first().getAttribute('class')).toContain('is-danger');
    await shots(page, 'comment-source');
    expect(world.pageErrors).toEqual([]);
  });

  it('announces each automatic resume once and the refusal at the cap loudly, never again after a reload, with no notification of its own', async () => {
    const { page, bridge } = world;
    // The tones every page starts, heard at their start.
    await page.context().addInitScript(() => {
      const C = window.AudioContext;
      const tones: number[] = ((window as unknown as { __qnTones: number[] }).__qnTones = []);
      const make = C.prototype.createOscillator;
      C.prototype.createOscillator = function (this: AudioContext) {
        const o = make.call(this);
        const start = o.start.bind(o);
        o.start = (...at: [number?]) => (tones.push(o.frequency.value), start(...at));
        return o;
      };
    });
    const tones = () => page.evaluate(() => ((window as unknown as { __qnTones?: number[] }).__qnTones ?? []).filter((f) => f === 880).length);
    const sent = (body: string) => bridge.calls.filter((c) => c.name === 'notification_send' && c.args.body === body).length;
    const bell = page.getByRole('button', { name: /^通知/ });
    const entry = (code: string) => page.getByRole('region', { name: '最近告警' }).locator(`[data-code="${code}"]`);
    // Waits for the bell to list n entries of a code, opening it when it is closed. The list is
    // kept across the reloads the kills bring: each unexpected end and each resume is one entry.
    const inBell = (code: string, n: number) =>
      expect
        .poll(async () => {
          if ((await bell.getAttribute('aria-expanded')) !== 'true') await bell.click();
          return entry(code).count();
        }, wait)
        .toBe(n);

    const start = await world.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    let session = await eventually(liveSession, 'running');
    const first = session;
    await spoken(session);
    await world.open(`#/rooms/${shop.room}/live`);

    // The server dies mid-broadcast and comes back (the page reloads, and tells of the unexpected
    // end); then the desktop program asks for the resume.
    let kills = 0;
    const killed = async () => {
      await expect.poll(() => page.getByText('● LIVE').isVisible(), wait).toBe(true);
      await world.restartServer();
      await inBell('ended_unexpectedly', ++kills);
    };
    const resume = () =>
      world.api.call<T.AutoResumeStarted & { error: string; code: string }>('POST', '/api/live/autoresume', { reason: 'server-died' });

    const ids = [first];
    for (const n of [1, 2, 3]) {
      await killed();
      const beeps = await tones();
      const resumed = await resume();
      expect(resumed.status, resumed.text).toBe(200);
      expect(T.AutoResumeStarted.safeParse(resumed.json).success, resumed.text).toBe(true);
      const message = `已自动复播 (第 ${n} 次)：程序异常退出后已恢复直播`;
      expect(resumed.json.message).toBe(message);
      await inBell('autoresume', n);
      expect(await entry('autoresume').first().textContent()).toContain(message);
      // A resume is no critical alert: no beeps.
      expect(await tones()).toBe(beeps);
      session = resumed.json.sessionId;
      ids.push(session);
      if (n === 3) await shots(page, 'resumed-bell');
      // The console follows the new session: its record begins with the resume.
      await page.keyboard.press('Escape');
      await expect.poll(() => story(page, '本场过程'), wait).toEqual(['start', 'autoresume']);
      if (n === 3) {
        await page.getByRole('region', { name: '本场记录' }).scrollIntoViewIfNeeded();
        await page.screenshot({ path: '/tmp/quillon-record-resumed-console-1280x820.png' });
      }
      await spoken(session);
    }

    // The fourth death within 15 minutes: no more resumes, loudly.
    const capMessage = '15 分钟内已自动复播 3 次，不再自动复播，直播已停止：程序反复异常退出，请查看日志找出原因后手动开播';
    await killed();
    const beeps = await tones();
    const refused = await resume();
    expect(refused.status, refused.text).toBe(409);
    expect(refused.json).toEqual({ error: capMessage, code: 'cap' });
    await inBell('autoresume_cap', 1);
    expect(await entry('autoresume_cap').textContent()).toContain(capMessage);
    await expect.poll(tones).toBe(beeps + 2);
    await shots(page, 'cap-bell');

    // A reload reads the last answer again: nothing is announced twice.
    const asked = page.waitForResponse((r) => r.url().endsWith('/api/live/autoresume') && r.request().method() === 'GET');
    await page.reload();
    expect(((await (await asked).json()) as T.AutoResumeState).last?.code).toBe('cap');
    await expect.poll(() => page.getByTestId('live-pill').textContent(), wait).toBe('未开播');
    // The bell, its list kept across the reload, settles with nothing unread (read once, it could
    // be read before the page had taken its kept list).
    await expect.poll(() => page.getByRole('button', { name: '通知', exact: true }).isVisible(), wait).toBe(true);
    // The console says it too, in a card drawn for the most serious end: wide, its heading large,
    // marked in the danger colour.
    const card = page.getByRole('region', { name: '本场状态' });
    await expect.poll(() => card.textContent(), wait).toContain(capMessage);
    for (const [width, height] of [
      [960, 640],
      [1280, 820],
    ]) {
      await page.setViewportSize({ width, height });
      const look = await card.evaluate((el) => {
        const h = getComputedStyle(el.querySelector('h2')!);
        return { width: el.getBoundingClientRect().width, heading: parseFloat(h.fontSize), border: getComputedStyle(el).borderTopColor };
      });
      expect(look.width, `${width}`).toBeGreaterThanOrEqual(600);
      expect(look.heading).toBeGreaterThanOrEqual(22);
      expect(look.border).toBe('rgb(243, 201, 196)');
    }
    await shots(page, 'cap-console');
    // The system notification of each is the desktop program's (it asked for the resume): the
    // page, long settled by now, sent none.
    expect(sent(capMessage)).toBe(0);
    for (const n of [1, 2, 3]) expect(sent(`已自动复播 (第 ${n} 次)：程序异常退出后已恢复直播`)).toBe(0);

    // The sessions of the broadcast are linked in their records: from the second, back to the
    // first (which the kill ended) and on to the third. The page shows the whole broadcast, each
    // session a segment of its own, the one asked for marked.
    await world.open(`#/rooms/${shop.room}/sessions/${ids[1]}`);
    const links = page.getByRole('navigation', { name: '同一场直播' });
    await expect.poll(() => links.isVisible(), wait).toBe(true);
    await shots(page, 'linked');
    await links.getByRole('link', { name: '← 上一段' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), wait).toBe(`#/rooms/${shop.room}/sessions/${first}`);
    await expect.poll(() => page.getByRole('region', { name: '第 1 段' }).getAttribute('aria-current'), wait).toBe('true');
    expect(await rows(page, '第 1 段过程').filter({ hasText: '程序异常退出' }).count()).toBe(1);
    // No anchor dashboard was ever open: the comment source never came, which is no fault.
    expect(await rows(page, '第 1 段过程').filter({ hasText: '评论来源断开' }).count()).toBe(0);
    for (const next of [ids[1], ids[2]]) {
      await links.getByRole('link', { name: '下一段 →' }).click();
      await expect.poll(() => page.evaluate(() => location.hash), wait).toBe(`#/rooms/${shop.room}/sessions/${next}`);
      await expect.poll(() => links.getByRole('link', { name: '← 上一段' }).count(), wait).toBe(1);
    }
    // The last one's record keeps the refusal.
    await world.open(`#/rooms/${shop.room}/sessions/${ids[3]}`);
    await expect.poll(() => rows(page, '第 4 段过程').filter({ hasText: capMessage }).count(), wait).toBe(1);
    // Nor after a resume.
    expect(await rows(page, '第 4 段过程').filter({ hasText: '评论来源断开' }).count()).toBe(0);
    expect(world.pageErrors).toEqual([]);
  }, killsBound);

  it('a crash found hours later lasted until it was last seen alive: its length and the windows it left open', async () => {
    const { page } = world;
    // The last session the kills ended: the fourth segment of the broadcast above.
    // A session a kill ended, its record as the server keeps one that died at 22:00 and was
    // found at 08:00: the session ends at the start that found it, the record's end entry when the
    // broadcast was last seen alive; a fault from 21:30 was left open. Written into the server's
    // own answer, so that the page is checked whichever server writes it.
    const crashed = (await world.api.call<T.LiveSession[]>('GET', `/api/rooms/${shop.room}/sessions`)).json.find((s) => s.status === 'failed');
    expect(crashed).toBeDefined();
    const h = 3_600_000;
    const path = `**/api/sessions/${crashed!.id}/record`;
    await page.route(path, async (route) => {
      const answer = await route.fetch();
      const r = (await answer.json()) as T.SessionRecord;
      const began = r.session.startedAt;
      const foundAt = began + 11 * h;
      r.session.endedAt = foundAt;
      r.endAt = began + h;
      const events = r.events
        .filter((e) => e.kind !== 'fault' && e.kind !== 'silence')
        .map((e) => (e.kind === 'end' ? ({ ...e, at: began + h, detail: { ...e.detail, foundAt } } as T.RecordEntry) : e));
      events.push({ seq: 999, at: began + h / 2, endAt: 0, kind: 'fault', detail: { fault: 'tts_failing', reason: '语音服务不可用' } });
      r.events = events.sort((a, b) => a.at - b.at || a.seq - b.seq);
      await route.fulfill({ response: answer, body: JSON.stringify(r) });
    });
    // Read afresh (the page may show that session already): from another page, once it is drawn
    // (the page before stays until the next one's code has loaded).
    await world.open('#/rooms');
    await expect.poll(() => page.locator('[data-page="RoomsPage"]').count(), wait).toBe(1);
    await world.open(`#/rooms/${shop.room}/sessions/${crashed!.id}`);
    const length = page.getByRole('region', { name: '第 4 段' }).locator('.qn-rec__figures');
    await expect.poll(() => length.textContent(), wait).toMatch(/^时长 1 时 0 分 · /);
    const fault = rows(page, '第 4 段过程').filter({ hasText: '语音合成失败' });
    expect(await fault.locator('.qn-tl__length').textContent()).toBe('30 分（至本场结束）');
    // Its end says why (a resume's announcement may name the same cause).
    expect(await rows(page, '第 4 段过程').and(page.locator('[data-kind="end"]')).filter({ hasText: '程序异常退出' }).count()).toBe(1);
    await shots(page, 'crash-found-later');
    await page.unroute(path);
    expect(world.pageErrors).toEqual([]);
  });
});
