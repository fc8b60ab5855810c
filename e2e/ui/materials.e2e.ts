// The materials page in Chromium against the real server and a drive with state: usage and its
// bar, 40 files a page, one request for a search typed fast, uploads one after the other with a
// file refused for lack of space, the purchase's two steps and an unconfirmed purchase, delete,
// download through the system opener, and a quota of 0.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cloudPassword, cloudPhone, FakeDrive, World } from '../harness/harness';

const GB = 1024 ** 3;
const soon = { timeout: 20_000 };
const shots = '/tmp/quillon-pages27-shots';

let world: World;
let drive: FakeDrive;
let opened: string;
beforeAll(async () => {
  world = await World.create({ deferServer: true, height: 1000 });
  drive = new FakeDrive(world.cloud);
  drive.add(Array.from({ length: 45 }, (_, i) => `clip-${String(i + 1).padStart(2, '0')}.txt`));
  drive.usedElsewhere = 9.5 * GB - 45_000;
  // The system opener the server starts for a download: it writes down the address.
  const bin = join(world.home.dir, 'bin');
  opened = join(world.home.dir, 'opened.txt');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  await world.startServer({ PATH: `${bin}:/usr/bin:/bin` });
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
  mkdirSync(shots, { recursive: true });
});
afterAll(async () => {
  await world?.close();
});

const cards = () => world.page.getByRole('article', { name: /^文件 / });
const bar = () => world.page.getByRole('progressbar', { name: '云盘用量' });
const barColour = () => bar().evaluate((e) => getComputedStyle(e.firstElementChild!).backgroundColor);
const listQueries = () => world.cloud.to('/api/v1/storage/files').map((r) => new URLSearchParams(r.query).get('q') ?? '');

describe('materials page', () => {
  it('shows usage, pages of 40 and one request for a fast search', async () => {
    const { page } = world;
    await world.open('#/materials');
    await expect.poll(() => page.getByText('已用 9.5 GB / 10.0 GB').count(), soon).toBe(1);
    expect(await bar().getAttribute('aria-valuenow')).toBe('95');
    expect(await barColour()).toBe('rgb(201, 75, 10)');
    await expect.poll(() => cards().count(), soon).toBe(40);
    await page.getByRole('button', { name: '加载更多' }).click();
    await expect.poll(() => cards().count(), soon).toBe(45);
    expect(await page.getByRole('button', { name: '加载更多' }).count()).toBe(0);
    expect(await cards().first().getByText('文本').count()).toBe(1);

    const before = listQueries().length;
    // Typed fast: the six keys' input events in one task of the page, as keys queued while the
    // page is busy arrive (a key at a time from here, each a round trip, may come slower than the
    // search's delay on a busy machine).
    await page.getByRole('textbox', { name: '按文件名搜索' }).evaluate((box: HTMLInputElement, text) => {
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      for (let n = 1; n <= text.length; n++) {
        setValue.call(box, text.slice(0, n));
        box.dispatchEvent(new Event('input', { bubbles: true }));
      }
    }, 'clip-4');
    await expect.poll(() => cards().count(), soon).toBe(6);
    expect(listQueries().slice(before)).toStrictEqual(['clip-4']);
    await page.getByRole('textbox', { name: '按文件名搜索' }).fill('');
    await expect.poll(() => cards().count(), soon).toBe(40);
  });

  it('uploads one file after the other; a file refused for space keeps its row and the next is sent', async () => {
    const { page } = world;
    drive.usedElsewhere = Math.round(8.9 * GB) - 45_000;
    drive.full.add('b.bin');
    let release: () => void = () => {};
    drive.putGate = new Promise<void>((r) => (release = r));
    const asked = () => world.cloud.to('/api/v1/storage/files/upload-url').map((r) => (JSON.parse(r.body) as { name: string }).name);
    const askedBefore = asked().length;
    const quotaReads = world.cloud.to('/api/v1/storage/quota').length;
    await page.getByLabel('上传到素材空间').setInputFiles([
      { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('first file') },
      { name: 'b.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(64) },
      { name: 'c.txt', mimeType: 'text/plain', buffer: Buffer.from('third file') },
    ]);
    // The first file has reached the server, which is storing it on the drive; the others wait.
    await expect.poll(() => page.getByText('a.txt 正在存入云盘…').count(), soon).toBe(1);
    expect(await page.getByText('b.bin 上传中 0%').count()).toBe(1);
    expect(asked().slice(askedBefore)).toStrictEqual(['a.txt']);
    drive.putGate = null;
    release();
    await expect.poll(() => page.getByText(/^b\.bin:.*云盘空间不足/).count(), soon).toBe(1);
    // The last file is on the drive once the server has stored it there (its row leaves "上传中"
    // when the page has handed it over, before that).
    await expect.poll(() => drive.files.filter((f) => f.name === 'c.txt' && f.status === 'ready').length, soon).toBe(1);
    expect(asked().slice(askedBefore)).toStrictEqual(['a.txt', 'b.bin', 'c.txt']);
    // Quota and list are read again once at the end.
    await expect.poll(() => world.cloud.to('/api/v1/storage/quota').length, soon).toBe(quotaReads + 1);
    await expect.poll(() => cards().first().getAttribute('aria-label'), soon).toBe('文件 c.txt');
    await expect.poll(barColour, soon).toBe('rgb(29, 29, 31)');
    const row = page.getByTestId('upload-row');
    expect(await row.getByRole('button', { name: '扩容' }).count()).toBe(1);
    await page.screenshot({ path: `${shots}/materials-upload.png`, fullPage: true });
    await row.getByRole('button', { name: '关闭' }).click();
    expect(await row.count()).toBe(0);
  });

  it('queues a batch chosen while another is still going up', async () => {
    const { page } = world;
    let release: () => void = () => {};
    drive.putGate = new Promise<void>((r) => (release = r));
    const asked = () => world.cloud.to('/api/v1/storage/files/upload-url').map((r) => (JSON.parse(r.body) as { name: string }).name);
    const askedBefore = asked().length;
    const chooser = page.getByLabel('上传到素材空间');
    await chooser.setInputFiles([{ name: 'e.txt', mimeType: 'text/plain', buffer: Buffer.from('first batch') }]);
    await expect.poll(() => page.getByText('e.txt 正在存入云盘…').count(), soon).toBe(1);
    await chooser.setInputFiles([{ name: 'f.txt', mimeType: 'text/plain', buffer: Buffer.from('second batch') }]);
    await expect.poll(() => page.getByText('f.txt 上传中 0%').count(), soon).toBe(1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    expect(asked().slice(askedBefore)).toStrictEqual(['e.txt']);
    drive.putGate = null;
    release();
    await expect.poll(() => asked().slice(askedBefore), soon).toStrictEqual(['e.txt', 'f.txt']);
    await expect.poll(() => drive.files.filter((f) => f.name === 'f.txt' && f.status === 'ready').length, soon).toBe(1);
    await expect.poll(() => page.getByTestId('upload-row').count(), soon).toBe(0);
  });

  it('buys storage in two steps and offers only "刷新用量" when a purchase is not confirmed', async () => {
    const { page } = world;
    await page.getByRole('button', { name: '扩容', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '扩容素材空间' });
    await expect.poll(() => dialog.count(), soon).toBe(1);
    expect(await dialog.getByRole('button', { name: '下一步' }).isDisabled()).toBe(true);
    // Each plan's radio is drawn as a radio, the library's look: no mark runs wider than a line.
    const radio = dialog.getByRole('radio', { name: '50 GB 扩容包,300 积分' });
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const box = await radio.boundingBox();
      expect(box && box.width <= 24 && box.height <= 24, JSON.stringify(box)).toBe(true);
      const widest = await dialog.evaluate((d) => Math.max(...[...d.querySelectorAll('.qn-materials__plans *')].map((e) => e.getBoundingClientRect().height)));
      expect(widest).toBeLessThan(48);
      await page.screenshot({ path: `${shots}/materials-purchase-${width}x${height}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 1000 });
    await dialog.getByRole('radio', { name: '50 GB 扩容包,300 积分' }).check();
    await dialog.getByRole('button', { name: '下一步' }).click();
    expect(await dialog.getByText('将扣除 300 积分').count()).toBe(1);
    expect(await dialog.getByText('购买「50 GB 扩容包」,有效期 3 个月,到期后额度自动收回。').count()).toBe(1);
    await dialog.getByRole('button', { name: '确认购买' }).click();
    await expect.poll(() => dialog.count(), soon).toBe(0);
    await expect.poll(() => page.getByText(/^已用 .* \/ 60\.0 GB$/).count(), soon).toBe(1);
    expect(await page.getByText('扩容 50.0 GB,2027-03-15 到期', { exact: false }).count()).toBe(1);

    drive.purchaseUnavailable = true;
    await page.getByRole('button', { name: '扩容', exact: true }).click();
    await dialog.getByRole('radio', { name: '50 GB 扩容包,300 积分' }).check();
    await dialog.getByRole('button', { name: '下一步' }).click();
    await dialog.getByRole('button', { name: '确认购买' }).click();
    await expect.poll(() => dialog.getByText('购买结果未确认,请稍后在用量里查看是否到账,不要重复购买').count(), soon).toBe(1);
    expect(await dialog.getByRole('button').allTextContents()).toStrictEqual(['', '刷新用量']);
    const reads = world.cloud.to('/api/v1/storage/quota').length;
    await dialog.getByRole('button', { name: '刷新用量' }).click();
    await expect.poll(() => dialog.count(), soon).toBe(0);
    await expect.poll(() => world.cloud.to('/api/v1/storage/quota').length, soon).toBeGreaterThan(reads);
  });

  it('deletes after the question, downloads through the opener, and draws a quota of 0 without NaN', async () => {
    const { page } = world;
    const target = cards().filter({ hasText: 'clip-45.txt' });
    let question = '';
    page.once('dialog', (d) => {
      question = d.message();
      void d.accept();
    });
    await target.getByRole('button', { name: '删除' }).click();
    await expect.poll(() => target.count(), soon).toBe(0);
    expect(question).toBe('删除「clip-45.txt」?会释放 1000 B 空间,其他应用里也看不到这个文件了。');
    expect(drive.files.some((f) => f.name === 'clip-45.txt')).toBe(false);

    const file = drive.files.find((f) => f.name === 'clip-44.txt')!;
    await cards().filter({ hasText: 'clip-44.txt' }).getByRole('button', { name: '下载' }).click();
    await expect.poll(() => existsSync(opened) && readFileSync(opened, 'utf8'), soon).toBe(`${world.cloud.url}/drive-get/${file.id}\n`);

    drive.quotaBytes = 0;
    await page.goto('about:blank');
    await world.open('#/materials');
    await expect.poll(() => page.getByText(/^已用 .* \/ 0 B$/).count(), soon).toBe(1);
    expect(await bar().getAttribute('aria-valuenow')).toBe('0');
    expect(await bar().evaluate((e) => (e.firstElementChild as HTMLElement).style.width)).toBe('0%');
    expect(await page.locator('body').innerText()).not.toContain('NaN');
    await page.screenshot({ path: `${shots}/materials-zero.png`, fullPage: true });
    expect(world.pageErrors).toStrictEqual([]);
  });
});
