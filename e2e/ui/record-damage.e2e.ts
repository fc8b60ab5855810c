// A past session's record with damaged rows, against the real server: entries whose detail is a
// list, a text or members of the wrong types, written straight into the database file the
// server uses (as another program or a hand might), are read around: the page shows the record,
// those entries among the rest, and never that the local server cannot be reached.
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import * as T from '../../web/src/types';
import { eventually, makeShop, signedIn, World } from '../harness/harness';

let world: World;
beforeAll(async () => {
  world = await signedIn();
});
afterAll(async () => {
  await world?.close();
});

const wait = { timeout: 20_000 };

// Appends entries to a session's record in the database file, beside the running server (its
// one connection holds no lock between statements; the busy wait covers one that is under way).
function appendRows(db: string, sessionId: string, rows: { at: number; kind: string; detail: string }[]) {
  const program = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
with db:
    for r in json.loads(sys.argv[3]):
        db.execute(
            "INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) "
            "SELECT ?, COALESCE(MAX(seq), 0) + 1, ?, 0, ?, ? FROM session_events WHERE session_id = ?",
            (sys.argv[2], r["at"], r["kind"], r["detail"], sys.argv[2]))
db.close()
`;
  execFileSync('python3', ['-c', program, db, sessionId, JSON.stringify(rows)]);
}

describe('a record with damaged rows', () => {
  it('reads around them: the record shows, the damaged entries among the rest', async () => {
    const { page } = world;
    const shop = await makeShop(world.api);
    const start = await world.api.call<T.StartRoomResponse>('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const session = await eventually(async () => {
      const list = (await world.api.call<T.LiveSession[]>('GET', `/api/rooms/${shop.room}/sessions`)).json;
      return list.find((s) => s.status === 'live' && s.sentences > 0);
    }, 'a sentence of the broadcast');
    const stop = await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
    expect(stop.status, stop.text).toBe(200);

    // Right after its start: an end whose detail is a list (a reader takes the end's reason from
    // that entry), a focus whose detail is a text, a fault and a silence with members of the wrong
    // types.
    const before = await world.api.call<T.SessionRecord>('GET', `/api/sessions/${session.id}/record`);
    expect(before.status, before.text).toBe(200);
    const at = before.json.events[0].at;
    const accounts = join(world.home.configDir, 'accounts');
    const account = readdirSync(accounts).filter((d) => d !== '_guest');
    expect(account).toHaveLength(1);
    appendRows(join(accounts, account[0], 'quillon.db'), session.id, [
      { at: at + 1, kind: 'end', detail: '[null]' },
      { at: at + 2, kind: 'focus', detail: '"保温杯"' },
      { at: at + 3, kind: 'fault', detail: '{"fault": 5, "reason": ["x"]}' },
      { at: at + 4, kind: 'silence', detail: '{"cause": "queue_empty", "ms": "1200"}' },
    ]);

    await world.open(`#/rooms/${shop.room}/sessions/${session.id}`);
    const totals = page.getByRole('region', { name: '本场汇总' });
    const failure = page.getByTestId('read-failure');
    const shown = async () => (await totals.locator('[data-total]').count()) > 0 || (await failure.count()) > 0;
    await expect.poll(shown, wait).toBe(true);
    expect(await failure.count(), (await failure.allTextContents()).join(' ')).toBe(0);
    expect(await totals.locator('[data-total]').count()).toBe(7);
    const after = await world.api.call<T.SessionRecord>('GET', `/api/sessions/${session.id}/record`);
    expect(after.status, after.text).toBe(200);
    const stored = after.json.events.map((e) => e.kind);
    expect(stored).toHaveLength(before.json.events.length + 4);
    // Every entry, the damaged ones among them, in their general words where their detail is gone;
    // the session's own end still tells why it ended.
    const timeline = page.getByRole('list', { name: '本场过程' });
    const kinds = () => timeline.locator('li').evaluateAll((els) => els.map((el) => (el as HTMLElement).dataset.kind));
    await expect.poll(kinds, wait).toEqual(stored);
    expect(await timeline.locator('[data-kind="end"]').count()).toBe(2);
    expect(await timeline.locator('[data-kind="focus"]').textContent()).toContain('改讲另一个商品');
    expect(await timeline.locator('[data-kind="silence"]', { hasText: '原因：队列已空' }).count()).toBeGreaterThan(0);
    expect(await page.locator('.qn-page__sub').textContent()).toMatch(/ · 已结束 · 手动下播$/);
    expect(await failure.count()).toBe(0);
    expect(await page.locator('body').textContent()).not.toContain('无法连接本地服务');
    await page.screenshot({ path: '/tmp/quillon-record-damaged-1280x820.png' });
    expect(world.pageErrors).toEqual([]);
  });

  it('a handler that throws is answered in words the page reads: the record page says what failed, not that the server is gone', async () => {
    const { page } = world;
    const shop = await makeShop(world.api);
    const start = await world.api.call<T.StartRoomResponse>('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const stop = await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
    expect(stop.status, stop.text).toBe(200);
    // The page's own request for the record reaches the real server with the test build's header,
    // and its handler throws there.
    await page.route('**/api/sessions/*/record*', (route) =>
      route.continue({ headers: { ...route.request().headers(), 'x-quillon-test-throw': '1' } }),
    );
    try {
      await world.open(`#/rooms/${shop.room}/sessions/${start.json.sessionId}`);
      const failure = page.getByTestId('read-failure');
      await expect.poll(() => failure.count(), wait).toBeGreaterThan(0);
      expect(await failure.first().textContent()).toContain('读取场次记录失败:本地服务内部错误，详情已记入日志');
      expect(await page.locator('body').textContent()).not.toContain('无法连接本地服务');
      await page.screenshot({ path: '/tmp/quillon-record-handler-threw-1280x820.png' });
    } finally {
      await page.unroute('**/api/sessions/*/record*');
    }
    expect(world.server!.stderr).toMatch(/\[http\] GET \/api\/sessions\/[^ ]+\/record[^ ]* failed: a handler that throws/);
    expect(world.pageErrors).toEqual([]);
  });
});
