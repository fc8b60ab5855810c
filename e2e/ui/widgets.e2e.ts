// The shared pieces in Chromium against the real server, its drive and speech faked: drive
// pictures (one download per drive reference, a file gone from the drive, a plain URL), the file
// picker (the listing, an upload refused for lack of space) and the tone picker (own
// instructions from the shown preset, the preview's request and its failure).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SampleLines } from '../../web/src/tone/rules';
import { cloudPassword, cloudPhone, repoDir, serveUI, viteBin, webDir, World, type ServedUI } from '../harness/harness';

// This file's own build of the fixture pages (a second run in the same checkout builds its own).
const fixtureDist = mkdtempSync(join(tmpdir(), 'quillon-e2e-fixtures-'));
const png = readFileSync(join(webDir, 'public', 'favicon.png'));

let world: World;
let fixtures: ServedUI;
const requests: Request[] = [];

beforeAll(async () => {
  const env = { ...process.env };
  delete env.NODE_ENV;
  execFileSync(
    process.execPath,
    [viteBin, 'build', '--config', join(repoDir, 'e2e/ui/fixtures/vite.config.ts'), '--outDir', fixtureDist, '--emptyOutDir', '--logLevel', 'warn'],
    { cwd: webDir, env, stdio: 'inherit' },
  );
  world = await World.create();
  fixtures = await serveUI(fixtureDist);
  const { cloud } = world;
  const ok = (data: unknown) => ({ body: JSON.stringify({ code: 0, msg: '', data }) });
  cloud.on('GET', '/api/v1/storage/files/img1/download-url', () => ok({ url: `${cloud.url}/blob/img1` }));
  cloud.on('GET', '/blob/img1', () => ({ type: 'image/png', body: png }));
  cloud.on('GET', '/api/v1/storage/files/gone1/download-url', () => ({ body: JSON.stringify({ code: 40400, msg: '文件不存在', data: null }) }));
  cloud.on('POST', '/api/v1/storage/files/upload-url', () => ({
    body: JSON.stringify({ code: 4007, msg: '素材空间不足,请扩容', data: { used_bytes: 1 << 30, quota_bytes: 1 << 30 } }),
  }));
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
  world.page.on('request', (r) => requests.push(r));
});
afterAll(async () => {
  await fixtures?.close();
  await world?.close();
  rmSync(fixtureDist, { recursive: true, force: true });
});

// A generous deadline for what the page shows after a request.
const soon = { timeout: 20_000 };

const toServer = (suffix: string) => requests.filter((r) => r.url().startsWith(world.api.url) && r.url().includes(suffix));

describe('drive images', () => {
  it('shares one download between two images of one reference, marks a missing file and shows a URL as it is', async () => {
    const { page } = world;
    await page.goto(fixtures.url);
    const images = page.getByTestId('images');
    await expect.poll(() => images.locator('img[src^="blob:"]').count(), soon).toBe(2);
    const srcs = await images.locator('img[src^="blob:"]').evaluateAll((els) => els.map((e) => (e as HTMLImageElement).src));
    expect(new Set(srcs).size).toBe(1);
    expect(await images.locator('img[src^="blob:"]').first().evaluate((e) => (e as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);
    expect(toServer('/api/cloud/files/img1/content')).toHaveLength(1);

    const gone = images.locator('[title="图片已不在素材空间"]');
    await expect.poll(() => gone.count(), soon).toBe(1);
    expect(await gone.evaluate((e) => [e.getBoundingClientRect().width, getComputedStyle(e).borderRadius])).toEqual([64, '6px']);
    // The empty source is an empty square without the tooltip.
    expect(await images.locator('span:not([title])').count()).toBe(1);

    const plain = images.locator('img[src="/favicon.png"]');
    expect(await plain.getAttribute('alt')).toBe('商品封面');
    expect(await plain.getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(toServer('favicon')).toHaveLength(0);
  });

  it('lists the drive files of a kind and refuses an upload for lack of space with the link to the materials page', async () => {
    const { page } = world;
    await page.getByRole('button', { name: '选图片' }).click();
    const dialog = page.getByRole('dialog', { name: '从素材空间选图片' });
    const file = dialog.getByRole('button', { name: /封面\.png/ });
    await expect.poll(() => file.textContent(), soon).toBe('封面.png2.0 KB · quillon');
    const listed = world.cloud.to('/api/v1/storage/files').at(-1)!;
    expect(new URLSearchParams(listed.query).get('kind')).toBe('image');

    const lists = () => world.cloud.to('/api/v1/storage/files').map((r) => new URLSearchParams(r.query));
    await dialog.getByRole('textbox', { name: '按文件名搜索' }).fill('  封面 ');
    await expect.poll(() => lists().at(-1)?.get('q'), soon).toBe('封面');
    expect(lists().at(-1)?.get('page_size')).toBe('40');

    await dialog.getByLabel('上传新文件', { exact: true }).setInputFiles({ name: 'a.png', mimeType: 'image/png', buffer: png });
    await expect.poll(() => dialog.getByRole('alert').textContent(), soon).toContain('素材空间不足,请扩容');
    const link = dialog.getByRole('link', { name: '去素材空间扩容' });
    expect(await link.getAttribute('href')).toBe('#/materials');
    await expect.poll(() => dialog.getByRole('button', { name: '上传新文件' }).isEnabled(), soon).toBe(true);

    await file.click();
    await expect.poll(() => page.getByTestId('picked').textContent(), soon).toBe('f1 封面.png');
    await link.click();
    await expect.poll(() => page.getByRole('dialog').count(), soon).toBe(0);
    // Opened again: no search, no error, and no request for the last search.
    const before = lists().length;
    await page.getByRole('button', { name: '选图片' }).click();
    await expect.poll(() => dialog.getByRole('button', { name: /封面\.png/ }).count(), soon).toBe(1);
    expect(await dialog.getByRole('textbox', { name: '按文件名搜索' }).inputValue()).toBe('');
    expect(await dialog.getByRole('alert').count()).toBe(0);
    expect(lists().slice(before).map((q) => q.get('q'))).toEqual([null]);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count(), soon).toBe(0);
    expect(world.pageErrors).toEqual([]);
  });
});

describe('tone picker', () => {
  it('starts on the first preset, copies its instruction into own instructions and previews with them', async () => {
    const { page } = world;
    const picker = page.getByRole('region', { name: '语气' });
    const preset = picker.getByRole('combobox', { name: '语气预设', exact: true });
    await expect.poll(() => preset.inputValue(), soon).toBe('情绪高涨 · 标准带货（推荐）');
    const shown = await picker.getByLabel('预设配音指令').textContent();
    expect(shown).not.toBe('');
    expect(await page.getByTestId('tone').textContent()).toBe('{"voice":"","ttsPreset":"","ttsStyle":""}');

    await preset.click();
    await page.getByRole('option', { name: '自定义（自己写配音指令）' }).click();
    const own = picker.getByRole('textbox', { name: '自定义配音指令' });
    expect(await own.inputValue()).toBe(shown);
    expect(JSON.parse((await page.getByTestId('tone').textContent())!)).toEqual({ voice: '', ttsPreset: 'custom', ttsStyle: shown });

    await picker.getByRole('combobox', { name: '示例句类型' }).click();
    await page.getByRole('option', { name: '价格', exact: true }).click();
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/tts/preview'));
    await picker.getByRole('button', { name: '试听这一句' }).click();
    expect((await sent).postDataJSON()).toStrictEqual({ text: SampleLines[3].text, type: '价格', voice: '', preset: 'custom', instructions: shown });
    await expect.poll(() => picker.getByRole('button', { name: '播放中…' }).isDisabled(), soon).toBe(true);
    await expect.poll(() => picker.getByRole('button', { name: '试听这一句' }).isEnabled(), soon).toBe(true);

    // A failed preview (of a line not spoken yet) reports the server's text and ends the
    // playing state at once.
    world.cloud.speechFailStatus = 403;
    await picker.getByRole('combobox', { name: '示例句类型' }).click();
    await page.getByRole('option', { name: '互动', exact: true }).click();
    await picker.getByRole('button', { name: '试听这一句' }).click();
    await expect.poll(() => page.getByTestId('tone-error').textContent(), soon).not.toBe('');
    expect(await picker.getByRole('button', { name: '试听这一句' }).isEnabled()).toBe(true);
    world.cloud.speechFailStatus = 0;
    expect(world.pageErrors).toEqual([]);
  });
});
