// The audio setup against the real server playing through PulseAudio: no virtual device at
// first, a cancelled install, an install after which the device appears, making it the default
// output, the test tone reaching the device, and the stored way of streaming.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cloudPassword, cloudPhone, World } from '../harness/harness';
import { FakePulse } from '../harness/pulse';

const deviceName = 'BlackHole 2ch';
let world: World;
let pulse: FakePulse;
let installAnswer: () => boolean = () => false;

beforeAll(async () => {
  pulse = await new FakePulse().start();
  world = await World.create({
    deferServer: true,
    handlers: { install_virtual_cable: () => installAnswer() },
  });
  await world.startServer(pulse.playerEnv);
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
});
afterAll(async () => {
  await world?.close();
  await pulse?.stop();
});

const step = (n: number) => world.page.locator(`.qn-step[data-step="${n}"]`);
const badge = (n: number) => step(n).locator('.qn-step__badge');

describe('the audio setup', () => {
  it('installs the virtual device, makes it the default and plays the test tone into it', async () => {
    const { page } = world;
    await world.open('#/rooms/setup');
    await expect.poll(() => step(1).textContent(), { timeout: 15_000 }).toContain('未检测到虚拟声卡');
    // Built for Linux the server names its platform "linux": only the one line, in the page's own
    // words (no English term of the sound system's).
    expect(await step(1).textContent()).toContain('安装一块虚拟声卡（系统里的虚拟音频输出设备），然后点「重新检测」。');
    expect(await step(1).textContent()).not.toMatch(/null sink|PulseAudio/);
    // The Mac's installer path: the server's own answers with the platform a Mac build names.
    await page.route('**/api/audio/setup', async (route) => {
      try {
        const real = await route.fetch();
        const body = await real.json();
        await route.fulfill({ response: real, json: { ...body, platform: 'darwin' } });
      } catch {
        // The page went on (a reload, the test's end) before this answer came: nobody waits for it.
      }
    });
    await page.reload();
    await expect.poll(() => step(1).textContent(), { timeout: 15_000 }).toContain('brew install blackhole-2ch');
    expect(await page.getByRole('tab', { name: '电脑直播（直播伴侣 / OBS）' }).getAttribute('aria-selected')).toBe('true');
    expect(await step(2).getAttribute('class')).toContain('qn-step--blocked');

    // Cancelled in the installer.
    await page.getByRole('button', { name: '一键安装 BlackHole 虚拟声卡' }).click();
    await expect.poll(() => step(1).getByRole('status').textContent()).toBe('安装没有完成（已取消或失败），可以重试，或按下面的手动方式安装。');

    // Installed: the device shows up while the page polls.
    installAnswer = () => {
      pulse.addSink('blackhole', deviceName);
      return true;
    };
    await page.getByRole('button', { name: '一键安装 BlackHole 虚拟声卡' }).click();
    await expect.poll(() => step(1).locator('.qn-wizard__list').textContent(), { timeout: 20_000 }).toBe(deviceName);
    expect(await badge(1).getAttribute('aria-label')).toBe('第 1 步已完成');
    expect(await badge(2).getAttribute('aria-label')).toBe('第 2 步');
    await page.screenshot({ path: 'node_modules/.e2e-shots/audio-setup-found.png', fullPage: true });

    await page.getByRole('button', { name: '设为 Tovanne Dari 默认输出设备' }).click();
    await expect.poll(() => badge(2).textContent()).toBe('✓');
    expect(await badge(2).getAttribute('aria-label')).toBe('第 2 步已完成');
    expect(await page.getByRole('button', { name: '已设为默认输出' }).isDisabled()).toBe(true);
    expect(await step(2).textContent()).toContain('已保存，直播默认走这个设备');
    const setup = await world.api.call<{ currentDeviceId: string; ok: boolean; virtualDevices: { id: string; name: string }[] }>('GET', '/api/audio/setup');
    const device = setup.json.virtualDevices.find((d) => d.name === deviceName);
    expect(device).toBeDefined();
    const config = await world.api.call<{ defaultDeviceId: string; llmModel: string }>('GET', '/api/config');
    expect(config.json.defaultDeviceId).toBe(device!.id);
    expect(config.json.llmModel).toBe('test-model');
    expect(setup.json.ok).toBe(true);
    expect(await step(3).textContent()).toContain(`设备选「${deviceName}」`);

    const heard = pulse.record('blackhole');
    await page.getByRole('button', { name: '播放测试音' }).click();
    await expect.poll(() => page.getByRole('button', { name: '播放中…' }).count()).toBe(1);
    await expect.poll(() => heard.loud(), { timeout: 20_000 }).toBe(true);
    await expect.poll(() => page.getByRole('button', { name: '播放测试音' }).isEnabled()).toBe(true);
    await page.screenshot({ path: 'node_modules/.e2e-shots/audio-setup-done.png', fullPage: true });
    expect(world.pageErrors).toEqual([]);
  });

  it('keeps the phone way across visits', async () => {
    const { page } = world;
    await page.getByRole('tab', { name: '手机直播（有线）' }).click();
    await expect.poll(() => step(1).textContent()).toContain('未检测到有线输出');
    expect(await step(1).textContent()).toContain('电脑有耳机孔');
    await page.reload();
    await expect.poll(() => page.getByRole('tab', { name: '手机直播（有线）' }).getAttribute('aria-selected'), { timeout: 15_000 }).toBe('true');
    expect(await page.evaluate(() => localStorage.getItem('quillon.audioSetupMode'))).toBe('phone');
    expect(await page.getByText('耳机孔 / Type-C 输出 → 音频线 → 手机麦克风').isVisible()).toBe(true);
  });
});
