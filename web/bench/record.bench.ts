// The record page of a long broadcast in Chromium, against the real server: one broadcast, then
// 100,000 entries written straight into the server's database (QUILLON_BENCH_RECORD_ENTRIES), the
// server started again on it, and the page opened on that session. It measures the time from the
// navigation to the first row of the timeline drawn, what the page read for it, the longest time
// the page's main thread was busy without a break from the navigation to 3 s after the first row
// (a 10 ms timer's longest gap), and a click answered while the page loads: the logo clicked the
// moment the record's answer has come, to the page gone home (and the home page drawn). It prints a table and asserts
// nothing about speed. Run with QUILLON_SERVER_BIN as the end-to-end tests are.
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import * as T from '../src/types';
import { cloudPassword, cloudPhone, eventually, makeShop, World } from '../../e2e/harness/harness';

const entries = Number(process.env.QUILLON_BENCH_RECORD_ENTRIES ?? 100_000);

const rows: [string, string, string, string][] = [];
const row = (name: string, value: string | number, unit: string, how: string) => rows.push([name, String(value), unit, how]);

afterAll(() => {
  console.log(`\n[bench] ${new Date().toISOString()}, ${cpus().length} cores of "${cpus()[0]?.model}", load ${loadavg()[0].toFixed(1)}`);
  console.log('| name | value | unit | how measured |\n|---|---:|---|---|');
  for (const r of rows) console.log(`| ${r.join(' | ')} |`);
});

// The entries after the session's own, one every 10 s from its start: of every 20, 18 silences,
// a fault window with its reason and a pause or its end.
function writeEntries(db: string, sessionId: string, from: number, n: number) {
  const program = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
sid, at, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
seq = db.execute("SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = ?", (sid,)).fetchone()[0]
def row(i):
    t = at + i * 10000
    if i % 20 == 18:
        return (sid, seq + 1 + i, t, t + 6000, 'fault', '{"fault":"tts_failing","reason":"语音合成失败: HTTP 429 Too Many Requests (dashscope.aliyuncs.com)"}')
    if i % 20 == 19:
        return (sid, seq + 1 + i, t, 0, 'pause' if i % 40 == 19 else 'unpause', '{}')
    ms = 1500 + (i * 37) % 2500
    return (sid, seq + 1 + i, t, t + ms, 'silence', '{"cause":"queue_empty","ms":%d}' % ms)
with db:
    db.executemany("INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) VALUES (?, ?, ?, ?, ?, ?)", (row(i) for i in range(n)))
db.close()
`;
  execFileSync('python3', ['-c', program, db, sessionId, String(from), String(n)]);
}

describe('the record page of a long broadcast', () => {
  it(`${entries} entries`, async () => {
    const world = await World.create();
    try {
      await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
      await world.server!.kill();
      await world.startServer();
      const shop = await makeShop(world.api);
      const start = await world.api.call<T.StartRoomResponse>('POST', `/api/rooms/${shop.room}/start`, {});
      expect(start.status, start.text).toBe(200);
      const session = await eventually(async () => {
        const list = (await world.api.call<T.LiveSession[]>('GET', `/api/rooms/${shop.room}/sessions`)).json;
        return list.find((s) => s.status === 'live' && s.sentences > 0);
      }, 'a sentence of the broadcast');
      const stop = await world.api.call('POST', `/api/rooms/${shop.room}/stop`);
      expect(stop.status, stop.text).toBe(200);
      const accounts = join(world.home.configDir, 'accounts');
      const db = join(accounts, readdirSync(accounts).filter((d) => d !== '_guest')[0], 'quillon.db');
      await world.server!.kill();
      const w0 = performance.now();
      writeEntries(db, session.id, session.startedAt + 1, entries);
      row('entries written into the database', entries, '', `one transaction, ${Math.round(performance.now() - w0)} ms`);
      await world.startServer();

      // In the page: when the first row is drawn (its frame painted), and the longest gap of a
      // 10 ms timer from the navigation on.
      await world.browser.context.addInitScript(() => {
        const w = window as unknown as { __qnFirstRowAt?: number; __qnLongest?: number; __qnTicking?: boolean };
        w.__qnLongest = 0;
        w.__qnTicking = true;
        let last = performance.now();
        const tick = () => {
          const now = performance.now();
          w.__qnLongest = Math.max(w.__qnLongest ?? 0, now - last);
          last = now;
          if (w.__qnTicking) setTimeout(tick, 10);
        };
        setTimeout(tick, 10);
        const check = () => {
          if (w.__qnFirstRowAt !== undefined) return;
          if (document.querySelector('ol[aria-label="本场过程"] li')) {
            w.__qnFirstRowAt = -1;
            requestAnimationFrame(() => requestAnimationFrame(() => (w.__qnFirstRowAt = performance.now())));
            return;
          }
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
      const { page } = world;
      const answer = page.waitForResponse((r) => r.url().includes(`/api/sessions/${session.id}/record`), { timeout: 120_000 });
      await world.open(`#/rooms/${shop.room}/sessions/${session.id}`);
      const first = await answer;
      await first.finished();
      const bodyBytes = (await first.request().sizes()).responseBodySize;
      // The click the moment the answer has come, while the page takes it in: answered when the
      // page has gone to home (the router's own step), then home drawn with its data.
      const c0 = performance.now();
      await page.evaluate(() => (document.querySelector('a[aria-label="Tovanne Dari 首页"]') as HTMLElement).click());
      await page.waitForFunction(() => location.hash === '#/', undefined, { timeout: 120_000, polling: 10 });
      const clickMs = performance.now() - c0;
      await page.locator('[data-page="HomePage"]').waitFor({ timeout: 120_000 });
      const homeMs = performance.now() - c0;
      // Back to the record, loaded afresh, for its first row on a page nobody leaves.
      await world.open(`#/rooms/${shop.room}/sessions/${session.id}`);
      await page.reload();
      await page.waitForFunction(() => ((window as unknown as { __qnFirstRowAt?: number }).__qnFirstRowAt ?? -1) > 0, undefined, {
        timeout: 120_000,
      });
      const firstRowAt = await page.evaluate(() => (window as unknown as { __qnFirstRowAt: number }).__qnFirstRowAt);
      const answeredAt = await page.evaluate(
        (id) =>
          (performance.getEntriesByType('resource') as PerformanceResourceTiming[]).find((e) => e.name.includes(`/api/sessions/${id}/record`))
            ?.responseEnd ?? 0,
        session.id,
      );
      await page.waitForTimeout(3000);
      const longest = await page.evaluate(() => {
        const w = window as unknown as { __qnLongest: number; __qnTicking: boolean };
        w.__qnTicking = false;
        return w.__qnLongest;
      });
      const shown = await page.getByRole('list', { name: '本场过程' }).locator('li').count();
      row('the record\'s first answer', (bodyBytes / 1024).toFixed(1), 'KiB', `GET ${new URL(first.url()).pathname.replace(session.id, '{id}')}${new URL(first.url()).search}`);
      row('navigation to the first row drawn', Math.round(firstRowAt), 'ms', 'performance.now() at the frame after the first row of 本场过程, from the navigation (a reload)');
      row('… of which from the record\'s answer', Math.round(firstRowAt - answeredAt), 'ms', 'from its responseEnd (Resource Timing) to that frame');
      row('rows drawn', shown, '', 'rows of 本场过程 3 s after the first');
      row('longest main-thread block', Math.round(longest), 'ms', 'longest gap of a 10 ms timer from the navigation to 3 s after the first row');
      row('a click answered while it loads', Math.round(clickMs), 'ms', 'the logo clicked (in the page) when the record\'s answer came, to the page gone home, as the test sees it');
      row('… and the home page drawn', Math.round(homeMs), 'ms', 'from the same click, the home page with its data');
      expect(world.pageErrors).toEqual([]);
    } finally {
      await world.close();
    }
  });
});
