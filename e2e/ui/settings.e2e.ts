// The settings page in Chromium against the real server: a stored model the catalogue lacks
// still offered, the queue field clamped on leaving it, a save round-trip that keeps the keys the
// page never shows, no save after a failed read, the speech cache's space, bound and clearing,
// the switch of the automatic resume, and the log card of the desktop program.
import { existsSync, mkdirSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Config } from '../../web/src/types';
import { cloudPassword, cloudPhone, inView, mainToTop, World } from '../harness/harness';

const hiddenKey = 'sk-hidden-3f9a1c';
const speechKey = 'ds-hidden-77e2b0';

let world: World;
beforeAll(async () => {
  world = await World.create({
    height: 1100,
    config: { llmModel: 'retired-model-7', llmApiKey: hiddenKey, ttsToken: speechKey, ttsSecret: 'tts-secret-x1' },
  });
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
});
afterAll(async () => {
  await world?.close();
});

const soon = { timeout: 20_000 };
const shots = '/tmp/quillon-pages27-shots';
const saveButton = () => world.page.getByRole('button', { name: /保存设置|保存中…/ });

describe('settings page', () => {
  it('offers the stored model, clamps the queue, saves the whole record and never shows the keys', async () => {
    const { page } = world;
    const logged: string[] = [];
    page.on('console', (m) => logged.push(m.text()));
    await world.open('#/settings');
    const script = page.getByRole('combobox', { name: '话术模型', exact: true });
    await expect.poll(() => script.count(), soon).toBe(1);
    await script.click();
    const names = await page.getByRole('option').allTextContents();
    expect(names).toStrictEqual(['默认（云端下发）', 'retired-model-7', 'DeepSeek']);
    await page.keyboard.press('Escape');

    const queue = page.getByRole('textbox', { name: '提前准备条数' });
    await queue.fill('25');
    await queue.blur();
    expect(await queue.inputValue()).toBe('20');
    const gap = page.getByRole('textbox', { name: '句间停顿（毫秒）' });
    await gap.fill('900');
    await gap.blur();

    // The save runs slowly enough to be seen in its running state.
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route('**/api/config', async (route: Route) => {
      if (route.request().method() === 'PUT') await held;
      await route.fallback();
    });
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/config') && r.method() === 'PUT');
    await saveButton().click();
    await expect.poll(() => page.getByRole('button', { name: '保存中…' }).isDisabled(), soon).toBe(true);
    release();
    await expect.poll(() => page.getByText('已保存').count(), soon).toBe(1);
    const body = (await sent).postDataJSON() as Config;
    expect(body).toMatchObject({ llmApiKey: hiddenKey, ttsToken: speechKey, queueLowWatermark: 20, segmentGapMs: 900 });
    await page.unroute('**/api/config');

    const stored = (await world.api.call<Config>('GET', '/api/config')).json;
    expect(stored).toMatchObject({
      llmModel: 'retired-model-7',
      llmApiKey: hiddenKey,
      ttsToken: speechKey,
      ttsSecret: 'tts-secret-x1',
      queueLowWatermark: 20,
      segmentGapMs: 900,
    });
    // An edit hides "已保存" again.
    await gap.fill('800');
    await expect.poll(() => page.getByText('已保存').count(), soon).toBe(0);

    const html = await page.content();
    for (const secret of [hiddenKey, speechKey, 'tts-secret-x1']) {
      expect(html).not.toContain(secret);
      expect(logged.join('\n')).not.toContain(secret);
    }
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: `${shots}/settings.png`, fullPage: true });
    expect(world.pageErrors).toStrictEqual([]);
  });

  it('keeps "保存设置" disabled after the record could not be read', async () => {
    const { page } = world;
    await page.route('**/api/config', (route: Route) =>
      route.request().method() === 'GET'
        ? route.fulfill({
            status: 500,
            contentType: 'application/json',
            headers: { 'Access-Control-Allow-Origin': '*' },
            body: '{"error":"读取设置失败"}',
          })
        : route.fallback(),
    );
    await page.goto('about:blank');
    await world.open('#/settings');
    await expect.poll(() => page.getByText('读取设置失败').count(), soon).toBe(1);
    expect(await saveButton().isDisabled()).toBe(true);
    // A preview that succeeds (it clears the page's other errors) leaves the read's error and
    // its reason on screen.
    const previewed = page.waitForResponse((r) => r.url().endsWith('/api/tts/preview'));
    await page.getByRole('button', { name: '试听这一句' }).click();
    expect((await previewed).status()).toBe(200);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    expect(await page.getByTestId('read-failure').textContent()).toContain('读取设置失败');
    expect(await saveButton().isDisabled()).toBe(true);
    await page.screenshot({ path: `${shots}/settings-failed.png`, fullPage: true });
    await page.unroute('**/api/config');
  });
  it("shows the cloud's default for the stored default script model", async () => {
    const { page } = world;
    const config = (await world.api.call<Config>('GET', '/api/config')).json;
    expect((await world.api.call('PUT', '/api/config', { ...config, llmModel: 'deepseek-chat' })).status).toBe(200);
    await page.goto('about:blank');
    await world.open('#/settings');
    const script = page.getByRole('combobox', { name: '话术模型', exact: true });
    await expect.poll(() => script.inputValue(), soon).toBe('默认（云端下发）');
    await script.click();
    expect(await page.getByRole('option').allTextContents()).toStrictEqual(['默认（云端下发）', 'DeepSeek']);
    await page.keyboard.press('Escape');
    expect(world.pageErrors).toStrictEqual([]);
  });

  it('shows the speech cache\'s space, saves its bound and clears it', async () => {
    const { page } = world;
    // Two clips of 60 MB used two and three hours ago (sparse: their size counts, no disk is taken).
    const tts = join(world.home.dir, 'cache', 'Quillon', 'tts');
    mkdirSync(tts, { recursive: true });
    const now = Date.now() / 1000;
    for (const [name, hours] of [['old.mp3', 3], ['newer.mp3', 2]] as const) {
      writeFileSync(join(tts, name), '');
      truncateSync(join(tts, name), 60 * 1024 ** 2);
      utimesSync(join(tts, name), now - hours * 3600, now - hours * 3600);
    }
    await page.goto('about:blank');
    await world.open('#/settings');
    const space = page.getByTestId('speech-cache-space');
    await expect.poll(() => space.textContent(), soon).toBe('已用 120 MB / 1024 MB');
    expect(await page.getByTestId('drive-cache-space').textContent()).toContain('已用 0 MB / 1024 MB');

    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await page.locator('.qn-card', { has: page.getByRole('heading', { name: '本机缓存' }) }).scrollIntoViewIfNeeded();
      // Drawn at the new size before the picture is taken.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: `${shots}/settings-cache-${width}x${height}.png` });
    }

    // A lower bound, saved with the page: the least recently used clip goes before the answer.
    const bound = page.getByRole('textbox', { name: '语音缓存上限（MB）' });
    await bound.fill('100');
    await bound.blur();
    await saveButton().click();
    await expect.poll(() => page.getByText('已保存').count(), soon).toBe(1);
    await expect.poll(() => space.textContent(), soon).toBe('已用 60 MB / 100 MB');
    expect((await world.api.call('GET', '/api/preferences')).json).toStrictEqual({ speechCacheLimitMB: 100, autoResume: true });
    expect(existsSync(join(tts, 'old.mp3'))).toBe(false);
    expect(existsSync(join(tts, 'newer.mp3'))).toBe(true);

    // Clearing costs the speech made again: it asks first, and "取消" leaves the cache as it is.
    const clearing = page.getByRole('group', { name: '确认清理缓存' });
    await page.getByRole('button', { name: '清理缓存' }).click();
    expect(await clearing.textContent()).toContain('会再次消耗积分');
    await clearing.getByRole('button', { name: '取消' }).click();
    expect(await clearing.count()).toBe(0);
    expect(existsSync(join(tts, 'newer.mp3'))).toBe(true);
    await page.getByRole('button', { name: '清理缓存' }).click();
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await clearing.scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: `${shots}/settings-cache-confirm-${width}x${height}.png` });
    }
    await clearing.getByRole('button', { name: '确认清理' }).click();
    await expect.poll(() => space.textContent(), soon).toBe('已用 0 MB / 100 MB');
    expect(await page.getByTestId('cache-cleared').textContent()).toBe('已清理，释放 60 MB');
    expect(existsSync(join(tts, 'newer.mp3'))).toBe(false);
    expect(world.pageErrors).toStrictEqual([]);
  });

  // The card "日志" of the desktop program: the log's folder shown by its command, the
  // diagnostics file saved where the operator chose in the dialog (busy while it is open, nothing
  // said when they cancel), a failure in the card.
  it('opens the log folder and saves a diagnostics file through the desktop program', async () => {
    const { page } = world;
    const folder = '/Users/shop/Library/Application Support/com.tovanne.dari/logs';
    const file = '/Users/shop/Desktop/quillon-diagnostics-20250101-120000.txt';
    let close: () => void = () => {};
    const dialog = new Promise<void>((r) => (close = r));
    const answers: (string | null)[] = [null, file];
    world.bridge.handlers.open_log_folder = () => folder;
    world.bridge.handlers.save_diagnostics = async () => {
      await dialog;
      return answers.shift() ?? null;
    };
    await page.goto('about:blank');
    await world.open('#/settings');
    const card = page.locator('.qn-card', { has: page.getByRole('heading', { name: '日志', exact: true }) });
    await expect.poll(() => card.count(), soon).toBe(1);
    expect(await card.textContent()).toContain('logs/quillon.log');

    await card.getByRole('button', { name: '打开日志文件夹' }).click();
    await expect.poll(() => card.getByTestId('log-folder').textContent(), soon).toBe(`日志文件夹：${folder}`);

    const save = () => card.getByRole('button', { name: /保存诊断文件|保存中…/ });
    await save().click();
    await expect.poll(() => card.getByRole('button', { name: '保存中…' }).isDisabled(), soon).toBe(true);
    close(); // cancelled
    await expect.poll(() => card.getByRole('button', { name: '保存诊断文件' }).isEnabled(), soon).toBe(true);
    expect(await card.getByTestId('diagnostics-saved').count()).toBe(0);
    await save().click();
    await expect.poll(() => card.getByTestId('diagnostics-saved').textContent(), soon).toBe(`诊断文件已保存：${file}`);

    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await card.scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: `${shots}/settings-logs-${width}x${height}.png` });
      // Nothing of the card runs out of it.
      const over = await card.evaluate((c) => [...c.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > c.getBoundingClientRect().right + 1).length);
      expect(over).toBe(0);
    }

    world.bridge.handlers.save_diagnostics = () => {
      throw '无法保存诊断文件: open /Volumes/U/.d.txt.tmp-1: Read-only file system';
    };
    await save().click();
    await expect.poll(() => card.getByRole('alert').textContent(), soon).toBe('无法保存诊断文件: open /Volumes/U/.d.txt.tmp-1: Read-only file system');
    expect(world.bridge.names().filter((n) => n === 'save_diagnostics')).toHaveLength(3);
    expect(world.bridge.names().filter((n) => n === 'open_log_folder')).toHaveLength(1);
    expect(world.pageErrors).toStrictEqual([]);
  });

  it('saves the switch of the automatic resume with the page, and only that key', async () => {
    const { page } = world;
    await page.goto('about:blank');
    await world.open('#/settings');
    const resume = page.getByRole('switch', { name: '意外中断后自动复播' });
    await expect.poll(() => resume.isEnabled(), soon).toBe(true);
    expect(await resume.isChecked()).toBe(true);
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await resume.scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: `${shots}/settings-resume-${width}x${height}.png` });
    }
    await resume.click();
    expect(await resume.isChecked()).toBe(false);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/preferences') && r.method() === 'PUT');
    await saveButton().click();
    expect((await sent).postDataJSON()).toStrictEqual({ autoResume: false });
    await expect.poll(() => page.getByText('已保存').count(), soon).toBe(1);
    expect((await world.api.call('GET', '/api/preferences')).json).toMatchObject({ autoResume: false });
    expect((await world.api.call<{ enabled: boolean }>('GET', '/api/live/autoresume')).json.enabled).toBe(false);

    // Read back after a reload; on again.
    await page.goto('about:blank');
    await world.open('#/settings');
    await expect.poll(() => resume.isEnabled(), soon).toBe(true);
    expect(await resume.isChecked()).toBe(false);
    await resume.click();
    await saveButton().click();
    await expect.poll(() => page.getByText('已保存').count(), soon).toBe(1);
    expect((await world.api.call('GET', '/api/preferences')).json).toMatchObject({ autoResume: true });
    expect(world.pageErrors).toStrictEqual([]);
  });

  // Unticked, the switch makes the page say "未保存" at its title, with "保存设置" in view however
  // far up the page is scrolled; ticked again, the page is as stored. Leaving by the rail drops the
  // edit without a question, and the page comes back as stored.
  it('shows unsaved edits at the title and keeps 保存设置 in view until they are saved or undone', async () => {
    const { page } = world;
    const mark = page.locator('.qn-page__head').getByTestId('unsaved-mark');
    const bar = page.getByTestId('save-bar');
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await page.goto('about:blank');
      await world.open('#/settings');
      const resume = page.getByRole('switch', { name: '意外中断后自动复播' });
      await expect.poll(() => resume.isEnabled(), soon).toBe(true);
      expect(await resume.isChecked()).toBe(true);
      expect(await mark.count()).toBe(0);
      expect(await bar.getAttribute('data-unsaved')).toBe('false');
      await mainToTop(page);
      // Unedited, the save button is where the page ends: below the window.
      expect(await inView(saveButton())).toBe(false);

      await resume.click();
      expect(await resume.isChecked()).toBe(false);
      await mainToTop(page);
      expect(await mark.textContent()).toBe('未保存');
      expect(await inView(mark)).toBe(true);
      expect(await inView(saveButton())).toBe(true);
      expect(await bar.textContent()).toContain('有修改还没有保存');
      await page.screenshot({ path: `${shots}/settings-unsaved-${width}x${height}.png` });

      // Ticked again: nothing is unsaved.
      await resume.click();
      await expect.poll(() => mark.count()).toBe(0);
      expect(await bar.getAttribute('data-unsaved')).toBe('false');

      // Unticked, left by the rail, and back: as stored, nothing unsaved, nothing sent.
      await resume.click();
      await expect.poll(() => mark.count()).toBe(1);
      const puts: string[] = [];
      const onRequest = (r: { method(): string; url(): string }) => {
        if (r.method() === 'PUT') puts.push(r.url());
      };
      page.on('request', onRequest);
      await page.getByRole('navigation', { name: '主导航' }).getByRole('link', { name: '首页', exact: true }).click();
      await expect.poll(() => page.locator('[data-page="SettingsPage"]').count()).toBe(0);
      await page.evaluate(() => (location.hash = '#/settings'));
      await expect.poll(() => resume.isEnabled(), soon).toBe(true);
      expect(await resume.isChecked()).toBe(true);
      expect(await mark.count()).toBe(0);
      page.off('request', onRequest);
      expect(puts).toEqual([]);
    }

    // A number edited and saved: the mark goes with the save, "已保存" comes.
    const gap = page.getByRole('textbox', { name: '句间停顿（毫秒）' });
    const before = await gap.inputValue();
    await gap.fill(before === '650' ? '660' : '650');
    await expect.poll(() => mark.count()).toBe(1);
    await mainToTop(page);
    expect(await inView(saveButton())).toBe(true);
    await saveButton().click();
    await expect.poll(() => page.getByText('已保存').count(), soon).toBe(1);
    expect(await mark.count()).toBe(0);
    expect(await bar.getAttribute('data-unsaved')).toBe('false');
    await gap.fill(before);
    await saveButton().click();
    await expect.poll(() => page.getByText('已保存').count(), soon).toBe(1);
    expect(world.pageErrors).toStrictEqual([]);
  });
});
