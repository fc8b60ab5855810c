// A long record read in pages, against the real server: entries written straight into the
// database file the server uses (as days of a broadcast leave them) are read a page at a time.
// The console keeps the running broadcast's newest rows, the new ones among them; the record
// page shows the newest entries at once and older ones a page at a time when asked, the totals
// the session's whatever the page.
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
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

function database(): string {
  const accounts = join(world.home.configDir, 'accounts');
  const account = readdirSync(accounts).filter((d) => d !== '_guest');
  expect(account).toHaveLength(1);
  return join(accounts, account[0], 'quillon.db');
}

// n silences of 2 s, one every 10 s from `from`, numbered from `seq` on, and after them (rollup)
// the roll-up of as many more, in one transaction beside the running server (its one connection
// holds no lock between statements).
function writeSilences(sessionId: string, seq: number, from: number, n: number, rollup = 0) {
  const program = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
seq, at, n, more = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
with db:
    db.executemany(
        "INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) VALUES (?, ?, ?, ?, 'silence', ?)",
        [(sys.argv[2], seq + i, at + i * 10000, at + i * 10000 + 2000, '{"cause": "queue_empty", "ms": 2000}') for i in range(n)])
    if more:
        db.execute(
            "INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) VALUES (?, ?, ?, ?, 'silence.rollup', ?)",
            (sys.argv[2], seq + n, at + n * 10000, at + (n + more) * 10000, json.dumps({"cause": "queue_empty", "count": more, "ms": 2000 * more})))
db.close()
`;
  execFileSync('python3', ['-c', program, database(), sessionId, String(seq), String(from), String(n), String(rollup)]);
}

const rows = (region: ReturnType<World['page']['getByRole']>) => region.getByRole('list', { name: '本场过程' }).locator('li');

describe('a long record', () => {
  it('the console keeps the running broadcast\'s newest rows, the new ones among them', async () => {
    const { page } = world;
    const start = await world.api.call<T.StartRoomResponse>('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const sessionId = start.json.sessionId;
    // 300 silences of the hour before, numbered above what the loop will number.
    writeSilences(sessionId, 100_000, Date.now() - 3_600_000, 300);
    await world.open(`#/rooms/${shop.room}/live`);
    const card = page.getByRole('region', { name: '本场记录' });
    await expect.poll(() => rows(card).count(), wait).toBe(100);
    await page.getByRole('button', { name: '暂停播报' }).click();
    // The pause comes in as the newest row; the oldest goes.
    await expect.poll(() => card.locator('li[data-kind="pause"]').count(), wait).toBe(1);
    expect(await rows(card).count()).toBe(100);
    expect(await rows(card).last().getAttribute('data-kind')).toBe('pause');
    await card.scrollIntoViewIfNeeded();
    await page.screenshot({ path: '/tmp/quillon-record-pages-console-1280x820.png' });
    const stop = await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
    expect(stop.status, stop.text).toBe(200);
    await eventually(async () => ((await world.api.call<T.Current>('GET', '/api/live/current')).json.state === 'idle' ? true : undefined), 'idle');
    expect(world.pageErrors).toEqual([]);
  });

  it('the record page shows the newest entries at once and the older ones a page at a time', async () => {
    const { page } = world;
    const session = (await world.api.call<T.LiveSession[]>('GET', `/api/rooms/${shop.room}/sessions`)).json[0];
    // 1,000 more silences from the day before and the roll-up of 2,000 after them, numbered below
    // the 300 of the console's test.
    writeSilences(session.id, 1000, session.startedAt - 86_400_000, 1000, 2000);
    const path = `/api/sessions/${session.id}/record`;
    const first = (await world.api.call<T.SessionRecord>('GET', path)).json;
    expect(first.events).toHaveLength(200);
    expect(first.more).toBe(true);
    // The pages one after another: every entry once, the totals and the end the session's in each.
    const seqs = new Set(first.events.map((e) => e.seq));
    for (let since = first.nextSince, guard = 0; since > 0 && guard < 20; guard++) {
      const next = (await world.api.call<T.SessionRecord>('GET', `${path}?since=${since}&limit=1000`)).json;
      expect(next.totals).toEqual(first.totals);
      expect(next.endReason).toBe('operator');
      for (const e of next.events) {
        expect(seqs.has(e.seq)).toBe(false);
        seqs.add(e.seq);
      }
      since = next.more ? next.nextSince : 0;
    }
    expect(seqs.size).toBeGreaterThan(1300);

    await world.open(`#/rooms/${shop.room}/sessions/${session.id}`);
    const timeline = page.getByRole('region', { name: '过程记录' });
    await expect.poll(() => rows(timeline).count(), wait).toBe(200);
    expect(await page.getByRole('region', { name: '本场汇总' }).locator('[data-total]').count()).toBe(7);
    expect(await page.locator('.qn-page__sub').textContent()).toMatch(/ · 已结束 · 手动下播$/);
    await page.screenshot({ path: '/tmp/quillon-record-pages-first-1280x820.png' });
    const older = timeline.getByRole('button', { name: '加载更早的记录' });
    for (let shown = 200, guard = 0; (await older.count()) > 0 && guard < 20; guard++) {
      await older.click();
      await expect.poll(() => rows(timeline).count(), wait).toBeGreaterThan(shown);
      shown = await rows(timeline).count();
    }
    expect(await rows(timeline).count()).toBe(seqs.size);
    const rolled = timeline.locator('li[data-kind="silence.rollup"]');
    expect(await rolled.textContent()).toContain('此后又有 2,000 次静音只计数，原因：队列已空');
    expect(await rolled.locator('.qn-tl__length').textContent()).toBe('共 1 时 6 分');
    await rolled.scrollIntoViewIfNeeded();
    await page.screenshot({ path: '/tmp/quillon-record-pages-rollup-1280x820.png' });
    // By time: the day before's first, the start of the broadcast after them.
    expect(await rows(timeline).first().getAttribute('data-kind')).toBe('silence');
    expect(await rows(timeline).last().getAttribute('data-kind')).toBe('end');
    expect(world.pageErrors).toEqual([]);
  });
});
