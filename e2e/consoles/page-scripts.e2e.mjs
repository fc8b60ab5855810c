// The desktop program's four page scripts for the Douyin consoles, exactly as the program ships
// them (read from desktop/src/consoles), in Chromium on small fixture pages that answer like the consoles
// do. Run from e2e/: node --test consoles/page-scripts.e2e.mjs (Debian's /usr/bin/chromium). The
// name keeps it out of Vitest's test files.
import assert from 'node:assert/strict';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const shipped = join(here, '../../desktop/src/consoles');
const script = (name) => readFileSync(join(shipped, name), 'utf8');
const buyinInit = script('buyin_init.js');
const buyinPoll = script('buyin_poll.js');
const anchorInit = script('anchor_init.js');
const anchorPoll = script('anchor_poll.js');

// Console answers by path; anything else under /api/ answers {"ok":1}.
const answers = {
  '/api/selection/list': '[]',
  '/api/goods/ok': 'ok',
  '/api/item/space': ' {"a":1}',
  '/api/Product/Detail': '{"p":1}',
  '/api/misc/ping': '{"pong":1}',
};

let server;
let origin;
let context;
let userDir;

before(async () => {
  server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (url.pathname.startsWith('/api/')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        const n = url.searchParams.get('n');
        res.end(answers[url.pathname] ?? (n !== null ? JSON.stringify({ n: Number(n) }) : JSON.stringify({ ok: 1, got: body })));
        return;
      }
      const page = { '/dashboard/merch-picking-cart': 'cart.html', '/anchor/dashboard': 'anchor.html',
        '/anchor/other': 'nocard.html' }[url.pathname];
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page ? readFileSync(join(here, 'fixtures', page)) : `<!doctype html><title>${url.pathname}</title><p>${url.pathname}</p>`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  userDir = mkdtempSync(join(tmpdir(), 'quillon-pw-'));
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => server.close(resolve));
  rmSync(userDir, { recursive: true, force: true });
});

// A fresh page with one init script, at path; page errors fail the test that looks at them.
async function open(initScript, path) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript({ content: initScript });
  await page.goto(origin + path);
  return page;
}

async function poll(page, pollScript) {
  const text = await page.evaluate(pollScript);
  assert.equal(typeof text, 'string', 'a poll script returns JSON text');
  return JSON.parse(text);
}

describe('buyin_init_script and buyin_poll_script', () => {
  test('answers that read as JSON text are queued; others are not', async () => {
    const page = await open(buyinInit, '/dashboard/merch-picking-cart');
    await page.evaluate(async () => {
      for (const p of ['/api/selection/list', '/api/goods/ok', '/api/item/space', '/api/misc/ping']) {
        await (await fetch(p)).text();
      }
    });
    const r = await poll(page, buyinPoll);
    assert.deepEqual(r.items.map((i) => [i.url, i.body]), [['/api/selection/list', '[]']]);
    assert.equal(r.injected, true);
    assert.equal(r.login, false);
    assert.equal(r.url, origin + '/dashboard/merch-picking-cart');
    assert.deepEqual(r.log, []);
    assert.deepEqual(Object.keys(r), ['injected', 'url', 'login', 'items', 'log']);
    // The page still gets its own answers, untouched.
    assert.equal(await page.evaluate(async () => (await fetch('/api/goods/ok')).text()), 'ok');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('fetch: the URL test ignores case; options become the captured request; a request object alone is a GET', async () => {
    const page = await open(buyinInit, '/dashboard/merch-picking-cart');
    await page.evaluate(async () => {
      await (await fetch('/api/Product/Detail')).text();
      await (await fetch('/api/shop/list?n=1', {
        method: 'post', headers: new Headers({ 'X-Secsdk-Csrf-Token': 'c1' }), body: '{"page":2}',
      })).text();
      await (await fetch('/api/shop/list?n=2', { method: 'POST', headers: [['x-a', '1']], body: new FormData() })).text();
      await (await fetch('/api/shop/list?n=3', { headers: { 'x-b': 'two' } })).text();
      await (await fetch(new Request('/api/shop/list?n=4', { method: 'POST', headers: { 'x-c': '3' }, body: 'zz' }))).text();
    });
    const r = await poll(page, buyinPoll);
    assert.deepEqual(r.items.map((i) => i.url), ['/api/Product/Detail', '/api/shop/list?n=1', '/api/shop/list?n=2',
      '/api/shop/list?n=3', origin + '/api/shop/list?n=4']);
    assert.deepEqual(r.items[0].req, { url: '/api/Product/Detail', method: 'GET', headers: {}, body: '', path: '/api/Product/Detail' });
    assert.deepEqual(r.items[1].req, {
      url: '/api/shop/list?n=1', method: 'POST', headers: { 'x-secsdk-csrf-token': 'c1' }, body: '{"page":2}',
      path: '/api/shop/list',
    });
    assert.deepEqual(r.items[2].req.headers, { 'x-a': '1' });
    assert.equal(r.items[2].req.body, '[non-string body]');
    assert.deepEqual(r.items[3].req, { url: '/api/shop/list?n=3', method: 'GET', headers: { 'x-b': 'two' }, body: '', path: '/api/shop/list' });
    assert.deepEqual(r.items[4].req, { url: origin + '/api/shop/list?n=4', method: 'GET', headers: {}, body: '', path: '/api/shop/list' });
    assert.equal(r.items[1].body, '{"n":1}');
    await page.close();
  });

  test('XHR: method, headers and body as the page gave them; the answer text', async () => {
    const page = await open(buyinInit, '/dashboard/merch-picking-cart');
    const pageSaw = await page.evaluate(() => new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('post', '/api/anchor/selection_cart_pc_api/card/list?verifyFp=v');
      x.setRequestHeader('Content-Type', 'application/json');
      x.setRequestHeader('x-secsdk-csrf-token', 'tok');
      x.onload = () => resolve(x.responseText);
      x.send('{"page":1}');
    }));
    assert.match(pageSaw, /"got":"\{\\"page\\":1\}"/);
    await page.evaluate(() => new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', '/api/misc/ping');
      x.onload = resolve;
      x.send();
    }));
    const r = await poll(page, buyinPoll);
    assert.equal(r.items.length, 1);
    assert.equal(r.items[0].url, '/api/anchor/selection_cart_pc_api/card/list?verifyFp=v');
    assert.equal(r.items[0].body, pageSaw);
    assert.deepEqual(r.items[0].req, {
      url: '/api/anchor/selection_cart_pc_api/card/list?verifyFp=v', method: 'POST',
      headers: { 'Content-Type': 'application/json', 'x-secsdk-csrf-token': 'tok' }, body: '{"page":1}',
      path: '/api/anchor/selection_cart_pc_api/card/list',
    });
    await page.close();
  });

  test('61 captures: the oldest is lost, then 20 + 20 + 20 oldest first, then none', async () => {
    const page = await open(buyinInit, '/dashboard/merch-picking-cart');
    await page.evaluate(async () => {
      for (let n = 0; n < 61; n++) await (await fetch('/api/shop/list?n=' + n)).text();
    });
    const bodies = [];
    for (let i = 0; i < 3; i++) {
      const r = await poll(page, buyinPoll);
      assert.equal(r.items.length, 20);
      bodies.push(...r.items.map((it) => JSON.parse(it.body).n));
    }
    assert.deepEqual(bodies, Array.from({ length: 60 }, (_, i) => i + 1));
    assert.deepEqual((await poll(page, buyinPoll)).items, []);
    await page.close();
  });

  test('new windows become navigations; links with a target open in the page', async () => {
    const page = await open(buyinInit, '/dashboard/merch-picking-cart');
    const windows = context.pages().length;
    await Promise.all([page.waitForURL('**/passport/web/login?from=cart'), page.click('#signin')]);
    const signIn = await poll(page, buyinPoll);
    assert.equal(signIn.login, true);
    assert.equal(signIn.injected, true, 'the script ran again on the new page');
    assert.equal(context.pages().length, windows, 'no new window');
    await page.goto(origin + '/dashboard/merch-picking-cart');
    await Promise.all([page.waitForURL('**/dashboard/other'), page.click('#tab-text')]);
    assert.equal(context.pages().length, windows);
    assert.equal(await page.evaluate(() => window.open('')), null);
    await page.close();
  });

  test('sign-in shown in a frame of an unchanged page counts as login', async () => {
    const page = await open(buyinInit, '/dashboard/merch-picking-cart');
    assert.equal((await poll(page, buyinPoll)).login, false);
    await page.evaluate(() => {
      const f = document.createElement('iframe');
      f.setAttribute('src', '/account/qrcode?next=x');
      document.body.appendChild(f);
    });
    const r = await poll(page, buyinPoll);
    assert.equal(r.login, true);
    assert.equal(r.url, origin + '/dashboard/merch-picking-cart');
    // The frame got no script of its own: its globals are untouched.
    assert.equal(await page.frames()[1].evaluate(() => window.__quillonInjected), undefined);
    await page.close();
  });

  test('without the init script, and when the queue cannot be read', async () => {
    const page = await context.newPage();
    await page.goto(origin + '/dashboard/merch-picking-cart');
    const bare = await poll(page, buyinPoll);
    assert.deepEqual(bare, { injected: false, url: origin + '/dashboard/merch-picking-cart', login: false, items: [], log: [] });
    await page.evaluate(() => Object.defineProperty(window, '__quillonQueue', { get() { throw new Error('boom'); } }));
    const broken = await poll(page, buyinPoll);
    assert.deepEqual(broken, {
      injected: false, url: origin + '/dashboard/merch-picking-cart', login: false, items: [], log: ['poll error: Error: boom'],
    });
    await page.close();
  });
});

describe('anchor_init_script and anchor_poll_script', () => {
  test('a row of a user, a level number and a comment becomes a comment; what was there before is not read', async () => {
    const page = await open(anchorInit, '/anchor/dashboard');
    await page.evaluate(() => window.addRow([['用户A'], ['12'], ['好看吗']]));
    await page.evaluate(() => window.addRow([['用户B：来了']]));
    await page.evaluate(() => window.addRow([['粉丝团', 'fans-badge'], ['用户C:'], ['送出了小心心']]));
    const r = await poll(page, anchorPoll);
    assert.equal(r.panelFound, true);
    assert.equal(r.injected, true);
    assert.equal(r.url, origin + '/anchor/dashboard');
    assert.deepEqual(r.items.map((c) => [c.kind, c.user, c.text]), [
      ['comment', '用户A', '好看吗'],
      ['enter', '用户B', '来了'],
      ['gift', '用户C', '送出了小心心'],
    ]);
    assert.deepEqual(r.items[0].raw, {
      cls: 'item', html: '<div class="item"><span>用户A</span><span>12</span><span>好看吗</span></div>',
    });
    assert.deepEqual(Object.keys(r), ['injected', 'url', 'panelFound', 'items']);
    assert.deepEqual((await poll(page, anchorPoll)).items, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the kinds of room events', async () => {
    const page = await open(anchorInit, '/anchor/dashboard');
    const rows = [
      ['甲', '进入了直播间', 'enter'], ['乙', '关注了主播', 'follow'], ['丙', '为主播点赞了', 'like'],
      ['丁', '送了一个礼物', 'gift'], ['戊', '分享了直播间', 'share'], ['己', '这个多少钱', 'comment'],
    ];
    for (const [user, text] of rows) await page.evaluate(([u, t]) => window.addRow([[u], [t]]), [user, text]);
    const r = await poll(page, anchorPoll);
    assert.deepEqual(r.items.map((c) => [c.user, c.text, c.kind]), rows);
    await page.close();
  });

  test('rows that are no comment are ignored', async () => {
    const page = await open(anchorInit, '/anchor/dashboard');
    await page.evaluate(() => {
      window.addRow([['在线'], ['35%']]);                        // figures with a percentage
      window.addRow([['12:30'], ['1.5']]);                       // only digits and separators
      window.addRow([['一二三四五六七八九十一二三四五六七八九十一二三四五'], ['太长的名字']]);  // 25 characters
      window.addRow([['123456'], ['数字用户']]);                 // a user of digits only
      window.addRow([['没有冒号的一句话']]);
      window.addRow([['LV', 'level'], ['3', 'grade']]);          // badges only
      document.getElementById('list').appendChild(document.createElement('button')).textContent = '按钮 文字';
    });
    await page.evaluate(() => window.addRow([['正常用户'], ['正常评论']]));
    const r = await poll(page, anchorPoll);
    assert.deepEqual(r.items.map((c) => [c.user, c.text]), [['正常用户', '正常评论']]);
    await page.close();
  });

  test('the same comment within 120 s is queued once, after 120 s again', async () => {
    const page = await context.newPage();
    await page.clock.install();
    await page.addInitScript({ content: anchorInit });
    await page.goto(origin + '/anchor/dashboard');
    await page.evaluate(() => window.addRow([['用户D'], ['还有货吗']]));
    await page.clock.fastForward(60000);
    await page.evaluate(() => window.addRow([['用户D'], ['还有货吗']]));
    assert.equal((await poll(page, anchorPoll)).items.length, 1);
    await page.clock.fastForward(61000);  // 121 s after the first: forgotten; the second did not renew it
    await page.evaluate(() => window.addRow([['用户D'], ['还有货吗']]));
    assert.deepEqual((await poll(page, anchorPoll)).items.map((c) => c.text), ['还有货吗']);
    await page.close();
  });

  test('no comment card: panelFound false and nothing queued, even while the lists change', async () => {
    const page = await open(anchorInit, '/anchor/other');
    await page.evaluate(() => { window.addRow('用户E', '有人吗'); window.addRow('用户F', '看看'); });
    const r = await poll(page, anchorPoll);
    assert.equal(r.panelFound, false);
    assert.deepEqual(r.items, []);
    await page.close();
  });

  test('the card found later, and the card gone', async () => {
    const page = await context.newPage();
    await page.clock.install();
    await page.addInitScript({ content: anchorInit });
    await page.goto(origin + '/anchor/other');
    assert.equal((await poll(page, anchorPoll)).panelFound, false);
    // The dashboard shows the comment input: the next refresh finds the card.
    await page.evaluate(() => {
      const i = document.createElement('textarea');
      i.setAttribute('placeholder', '说点什么，发评论');
      document.querySelector('.panel').appendChild(i);
    });
    await page.clock.fastForward(3100);
    assert.equal((await poll(page, anchorPoll)).panelFound, true);
    await page.evaluate(() => window.addRow('用户G', '终于能评论了'));
    assert.deepEqual((await poll(page, anchorPoll)).items.map((c) => c.user), ['用户G']);
    await page.evaluate(() => document.querySelector('.panel').remove());
    await page.clock.fastForward(3100);
    assert.equal((await poll(page, anchorPoll)).panelFound, false);
    await page.close();
  });

  test('without the init script', async () => {
    const page = await context.newPage();
    await page.goto(origin + '/anchor/dashboard');
    assert.deepEqual(await poll(page, anchorPoll), { injected: false, url: origin + '/anchor/dashboard', panelFound: false, items: [] });
    await page.close();
  });
});
