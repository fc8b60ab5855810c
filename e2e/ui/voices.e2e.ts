// The voice clone page in Chromium against the real server with a fake DashScope cloner:
// uploads decoded by the web view (too short, too long, one refused by its header's length, not
// audio), a 12 s stereo 44.1 kHz file resampled to the 24 kHz mono WAV and cloned, then the voice
// previewed, renamed and deleted.
import { mkdirSync } from 'node:fs';
import type { Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ClonedVoice } from '../../web/src/types';
import { cloudPassword, cloudPhone, World } from '../harness/harness';

const soon = { timeout: 20_000 };
const shots = '/tmp/quillon-pages27-shots';
const clonePath = '/api/v1/services/audio/tts/customization';

// A 16-bit PCM WAV of a quiet tone.
function wav(seconds: number, rate: number, channels: number): Buffer {
  const frames = Math.round(seconds * rate);
  const data = frames * channels * 2;
  const b = Buffer.alloc(44 + data);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + data, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * 2, 28);
  b.writeUInt16LE(channels * 2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(data, 40);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((i / rate) * 2 * Math.PI * 220) * 3000);
    for (let c = 0; c < channels; c++) b.writeInt16LE(v, 44 + (i * channels + c) * 2);
  }
  return b;
}

let world: World;
beforeAll(async () => {
  world = await World.create({ height: 1000, deferServer: true });
  // Cloning through the user's own DashScope key, the account's cloud route switched off.
  await world.startServer({ QUILLON_CLOUD_VOICE_CLONE: '0' });
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
  world.speech.on('POST', clonePath, (r) => {
    const b = JSON.parse(r.body) as { input: { action: string } };
    if (b.input.action === 'delete_voice') return { body: JSON.stringify({ output: {}, request_id: 'r2' }) };
    return { body: JSON.stringify({ output: { voice_id: 'cosyvoice-v3-plus-laoban-7f3e', target_model: 'cosyvoice-v3-plus' }, request_id: 'r1' }) };
  });
  mkdirSync(shots, { recursive: true });
});
afterAll(async () => {
  await world?.close();
});

const chooser = () => world.page.getByLabel('上传音频文件', { exact: true }).and(world.page.locator('input'));
const sampleLine = () => world.page.getByTestId('sample-line');
const cloneButton = () => world.page.getByRole('button', { name: '开始克隆' });
const upload = (name: string, buffer: Buffer, mimeType = 'audio/wav') => chooser().setInputFiles({ name, mimeType, buffer });

describe('voice clone page', () => {
  it('refuses samples outside 10 to 20 seconds and a file that is not audio', async () => {
    const { page } = world;
    await world.open('#/voices');
    await expect.poll(() => page.getByText('还没有克隆声音。', { exact: false }).count(), soon).toBe(1);
    await page.getByRole('textbox', { name: '名字' }).fill('老板');

    await upload('short.wav', wav(8, 24000, 1));
    await expect.poll(() => sampleLine().textContent(), soon).toBe('文件：short.wav 8.0 秒，太短了，至少 10 秒');
    expect(await cloneButton().isDisabled()).toBe(true);
    await upload('long.wav', wav(25, 24000, 1));
    await expect.poll(() => sampleLine().textContent(), soon).toBe('文件：long.wav 25.0 秒，太长了，最多 20 秒');
    expect(await cloneButton().isDisabled()).toBe(true);
    // Ten minutes at a low rate: small in bytes (1.2 MB), refused by its header's length before decoding.
    await upload('lecture.wav', wav(600, 1000, 1));
    await expect.poll(() => page.getByRole('alert').textContent(), soon).toBe('这段音频有 10 分钟长,声音样本只要 10～20 秒,请截取一段再上传,或重新录制。');
    expect(await sampleLine().textContent()).toBe('文件：lecture.wav');
    expect(await cloneButton().isDisabled()).toBe(true);
    await upload('notes.mp3', Buffer.from('this is not audio at all'), 'audio/mpeg');
    await expect.poll(() => page.getByRole('alert').textContent(), soon).toMatch(/^这段音频无法解析，请换一个文件（支持 wav \/ mp3 \/ m4a）或重新录制。 /);
    expect(await cloneButton().isDisabled()).toBe(true);
    expect(world.pageErrors).toStrictEqual([]);
  });

  it('clones a 12 s stereo 44.1 kHz sample as a 24 kHz mono WAV, then previews, renames and deletes it', async () => {
    const { page } = world;
    await upload('boss.wav', wav(12, 44100, 2));
    await expect.poll(() => sampleLine().textContent(), soon).toBe('文件：boss.wav 12.0 秒');
    await page.getByRole('checkbox', { name: '同时保存样本到素材空间' }).uncheck();
    await page.getByRole('textbox', { name: '备注（可选）' }).fill(' 老板本人 ');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/voices') && r.method() === 'POST');
    await cloneButton().click();
    const body = (await sent).postDataJSON() as { name: string; audio: string; mime: string; sampleSeconds: number; note: string };
    const bytes = Buffer.from(body.audio, 'base64');
    expect(bytes.length).toBe(576_044);
    expect([bytes.readUInt16LE(22), bytes.readUInt32LE(24), bytes.readUInt32LE(40)]).toStrictEqual([1, 24000, 576_000]);
    expect({ ...body, audio: '' }).toStrictEqual({ name: '老板', audio: '', mime: 'audio/wav', sampleSeconds: 12, note: '老板本人' });
    await expect.poll(() => page.getByText('「老板」克隆成功，去「虚拟主播」给主播选这个音色吧。').count(), soon).toBe(1);
    expect(world.speech.to(clonePath)).toHaveLength(1);
    const row = page.getByRole('listitem', { name: '克隆声音 老板' });
    expect(await row.textContent()).toContain('样本 12 秒 · ');
    expect(await row.textContent()).toContain(' · 老板本人');
    // The provider's id is no text to read: only the row's tooltip.
    expect(await row.textContent()).not.toContain('cosyvoice');
    expect(await row.getAttribute('title')).toBe('cosyvoice-v3-plus-laoban-7f3e');
    await page.screenshot({ path: `${shots}/voices.png`, fullPage: true });

    const preview = page.waitForRequest((r) => r.url().endsWith('/api/tts/preview'));
    await row.getByRole('button', { name: '试听' }).click();
    expect((await preview).postDataJSON()).toMatchObject({ voice: 'cosyvoice-v3-plus-laoban-7f3e', type: '开场' });
    await expect.poll(() => row.getByRole('button', { name: '试听' }).textContent(), soon).toBe('试听');

    await row.getByRole('button', { name: '重命名' }).click();
    await row.getByRole('textbox', { name: '名字' }).fill('老板二号');
    await row.getByRole('button', { name: '保存' }).click();
    const renamed = page.getByRole('listitem', { name: '克隆声音 老板二号' });
    await expect.poll(() => renamed.count(), soon).toBe(1);
    const stored = (await world.api.call<ClonedVoice[]>('GET', '/api/voices')).json;
    expect(stored.map((v) => v.name)).toStrictEqual(['老板二号']);

    let question = '';
    page.once('dialog', (d) => {
      question = d.message();
      void d.accept();
    });
    await renamed.getByRole('button', { name: '删除' }).click();
    await expect.poll(() => renamed.count(), soon).toBe(0);
    expect(question).toBe('删除克隆声音「老板二号」？用了这个音色的主播会回到默认音色。');
    expect((await world.api.call<ClonedVoice[]>('GET', '/api/voices')).json ?? []).toStrictEqual([]);
    expect(world.pageErrors).toStrictEqual([]);
  });

  it('asks for the DashScope key when no cloning route is open, stores it with the provider "ali" and enables the form', async () => {
    const { page } = world;
    const config = (await world.api.call<Record<string, unknown>>('GET', '/api/config')).json;
    await world.api.call('PUT', '/api/config', { ...config, ttsToken: '' });
    await page.goto('about:blank');
    await world.open('#/voices');
    const card = page.getByLabel('先填阿里云百炼密钥', { exact: true }).and(page.locator('.qn-card'));
    await expect.poll(() => card.count(), soon).toBe(1);
    expect(await page.getByText('填好上面的百炼密钥后才能克隆。').count()).toBe(1);
    // The key in the page's words (the console's own menu, 「API-KEY 管理」, quoted as it reads there).
    expect(await page.locator('body').innerText()).not.toMatch(/API key/i);
    expect(await page.getByRole('button', { name: '开始录音' }).isDisabled()).toBe(true);
    expect(await card.getByRole('button', { name: '保存' }).isDisabled()).toBe(true);
    await page.getByLabel('阿里云百炼密钥', { exact: true }).and(page.locator('input')).fill('  sk-new-key-91  ');
    await card.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => card.count(), soon).toBe(0);
    expect(await page.getByRole('button', { name: '开始录音' }).isDisabled()).toBe(false);
    const stored = (await world.api.call<Record<string, unknown>>('GET', '/api/config')).json;
    expect(stored).toMatchObject({ ttsToken: 'sk-new-key-91', ttsProvider: 'ali', llmApiKey: config.llmApiKey });
    expect(await page.content()).not.toContain('sk-new-key-91');
  });

  it('offers no key card after the settings could not be read (a key may be stored), until a retry reads them', async () => {
    const { page } = world;
    let failing = true;
    const fail = async (route: Route) => {
      if (failing && route.request().method() === 'GET')
        return route.fulfill({ status: 500, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"error":"设置文件正忙"}' });
      await route.fallback();
    };
    await page.route('**/api/config', fail);
    await page.goto('about:blank');
    await world.open('#/voices');
    const failure = page.getByTestId('read-failure');
    await expect.poll(() => failure.textContent(), soon).toContain('设置文件正忙');
    expect(await page.getByLabel('先填阿里云百炼密钥', { exact: true }).count()).toBe(0);
    expect(await page.getByText('设置读到之后才能克隆。').count()).toBe(1);
    expect(await page.getByRole('button', { name: '开始录音' }).isDisabled()).toBe(true);
    failing = false;
    await failure.getByRole('button', { name: '重新读取' }).click();
    await expect.poll(() => page.getByRole('button', { name: '开始录音' }).isDisabled(), soon).toBe(false);
    expect(await failure.count()).toBe(0);
    expect(await page.getByLabel('先填阿里云百炼密钥', { exact: true }).count()).toBe(0);
    await page.unroute('**/api/config', fail);
  });
});
