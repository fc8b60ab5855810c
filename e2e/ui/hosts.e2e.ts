// Virtual hosts in Chromium against the real server with fake speech: a host created with
// persona, portrait, voice and tone, previewed on the server's output, edited, switched off and
// on; the list's filter counts and search; a deleted host's page; an answer for another host
// dropped.
import type { Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SampleLines } from '../../web/src/tone/rules';
import type { ScriptRule } from '../../web/src/types';
import { cloudPassword, cloudPhone, inView, mainToTop, World } from '../harness/harness';

let world: World;
beforeAll(async () => {
  world = await World.create({ height: 1000 });
  await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
});
afterAll(async () => {
  await world?.close();
});

// A generous deadline for what the page shows after a request.
const soon = { timeout: 20_000 };
const hash = () => world.page.evaluate(() => location.hash);
const rules = async () => (await world.api.call<ScriptRule[]>('GET', '/api/rules')).json;
const card = (name: string) => world.page.getByRole('article', { name: `主播 ${name}` });

// Chooses an option of one of the library's selects by its accessible name.
async function choose(label: string, option: string) {
  const { page } = world;
  await page.getByRole('combobox', { name: label, exact: true }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

describe('virtual hosts', () => {
  it('creates a host with persona, portrait, voice and tone, and previews it on the server', async () => {
    const { page } = world;
    await world.open('#/hosts');
    await expect.poll(() => page.getByText('还没有虚拟主播。').count(), soon).toBe(1);
    await page.getByRole('button', { name: '新建虚拟主播' }).click();
    await expect.poll(hash).toBe('#/hosts/new');
    await expect.poll(() => page.getByRole('heading', { name: '创建虚拟主播' }).count(), soon).toBe(1);

    // The name is cut to 20 characters.
    const name = page.getByRole('textbox', { name: '主播名称' });
    await name.fill('一二三四五六七八九十一二三四五六七八九十一二三四五');
    expect(await name.inputValue()).toBe('一二三四五六七八九十一二三四五六七八九十');
    await name.fill('龙哥');

    const types = page.getByRole('radiogroup', { name: '主播类型' });
    await types.getByRole('radio', { name: /专业讲解/ }).click();
    expect(await types.getByRole('radio', { checked: true }).textContent()).toContain('专业讲解');
    // Female: longanyang is filtered out, the voice stays on longanhuan; male moves it.
    await expect.poll(() => page.getByRole('combobox', { name: '主播音色', exact: true }).inputValue(), soon).toBe('龙安欢 · 女声 欢脱元气（推荐）');
    await page.getByRole('group', { name: '性别' }).getByRole('button', { name: '男' }).click();
    await page.getByRole('group', { name: '年龄' }).getByRole('button', { name: '中年' }).click();
    expect(await page.getByRole('combobox', { name: '主播音色', exact: true }).inputValue()).toBe('龙安洋 · 男声 阳光');
    const portrait = page.getByRole('img', { name: '专业讲解 · 男中年 形象' });
    expect(await portrait.getAttribute('src')).toBe('/portraits/4-5.png');
    await expect.poll(() => portrait.evaluate((e) => (e as HTMLImageElement).naturalWidth), soon).toBe(820);

    await choose('语气风格', '自定义语气');
    await page.getByRole('textbox', { name: '自定义语气指令' }).fill('沉稳,语速慢一点');
    await choose('擅长类目', '数码家电');
    await page.getByRole('button', { name: '新建分组' }).click();
    await page.getByRole('textbox', { name: '新分组名称' }).fill('  大促专场 ');
    await page.getByRole('button', { name: '添加分组' }).click();
    await expect.poll(() => page.getByRole('combobox', { name: '主播分组', exact: true }).inputValue(), soon).toBe('大促专场');
    await page.getByRole('textbox', { name: '备注' }).fill('口头禅:家人们');
    expect(await page.getByText('7 / 10000').count()).toBe(1);

    // The preview goes to the server with the first sample line and the form's tone.
    const spokenBefore = world.cloud.to('/api/v1/model-gateway/v1/audio/speech').length;
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/tts/preview'));
    const play = page.getByRole('button', { name: '试听 · 龙安洋' });
    await play.click();
    await expect.poll(() => page.getByRole('button', { name: '播放中…' }).isDisabled(), soon).toBe(true);
    expect((await sent).postDataJSON()).toStrictEqual({
      text: SampleLines[0].text,
      type: '开场',
      voice: 'longanyang',
      preset: 'custom',
      instructions: '沉稳,语速慢一点',
    });
    // Signed in, the server speaks through the cloud's gateway.
    const gateway = '/api/v1/model-gateway/v1/audio/speech';
    await expect.poll(() => world.cloud.to(gateway).length, soon).toBe(spokenBefore + 1);
    const spoken = JSON.parse(world.cloud.to(gateway).at(-1)!.body) as { input: string; voice: string; instructions?: string };
    expect(spoken.voice).toBe('longanyang');
    expect(spoken.input).toContain('欢迎刚进直播间的宝子们');
    expect(spoken.instructions).toContain('沉稳,语速慢一点');
    // Back once the clip's time has passed.
    await expect.poll(() => page.getByRole('button', { name: '试听 · 龙安洋' }).count(), soon).toBe(1);

    await page.getByRole('button', { name: '创建主播' }).click();
    await expect.poll(hash, soon).toBe('#/hosts');
    const [stored] = await rules();
    expect(stored).toMatchObject({
      name: '龙哥',
      enabled: true,
      kind: 'expert',
      gender: 'male',
      age: 'middle',
      voice: 'longanyang',
      ttsPreset: 'custom',
      ttsStyle: '沉稳,语速慢一点',
      category: '数码家电',
      group: '大促专场',
      template: '口头禅:家人们',
    });
    await expect.poll(() => card('龙哥').textContent(), soon).toContain('专业讲解 · 男 · 中年');
    expect(await card('龙哥').textContent()).toContain('龙安洋');
  });

  it('edits the host with one save however often it is asked for', async () => {
    const { page } = world;
    await card('龙哥').getByRole('button', { name: '编辑' }).click();
    await expect.poll(hash).toMatch(/^#\/hosts\/.+/);
    const name = page.getByRole('textbox', { name: '主播名称' });
    await expect.poll(() => name.inputValue(), soon).toBe('龙哥');
    await name.fill('龙哥二号');

    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let puts = 0;
    const hold = async (route: Route) => {
      if (route.request().method() === 'PUT') {
        puts++;
        await held;
      }
      await route.continue();
    };
    await page.route('**/api/rules/*', hold);
    await page.getByRole('button', { name: '保存主播' }).click();
    const saving = page.getByRole('button', { name: '保存中…' });
    await expect.poll(() => saving.isDisabled(), soon).toBe(true);
    await name.press('Enter');
    release();
    await expect.poll(hash, soon).toBe('#/hosts');
    await page.unroute('**/api/rules/*', hold);
    expect(puts).toBe(1);
    const [stored] = await rules();
    expect(stored).toMatchObject({ name: '龙哥二号', kind: 'expert', ttsStyle: '沉稳,语速慢一点', group: '大促专场' });
  });

  it('switches the host off and on', async () => {
    const { page } = world;
    const host = card('龙哥二号');
    await host.getByRole('button', { name: '停用' }).click();
    await expect.poll(() => host.getByRole('button', { name: '启用' }).count(), soon).toBe(1);
    expect((await rules())[0].enabled).toBe(false);
    await host.getByRole('button', { name: '启用' }).click();
    await expect.poll(() => host.getByRole('button', { name: '停用' }).count(), soon).toBe(1);
    expect((await rules())[0]).toMatchObject({ enabled: true, name: '龙哥二号', ttsPreset: 'custom' });
    expect(await page.getByRole('group', { name: '按状态筛选' }).textContent()).toBe('全部 1启用 1停用 0');
  });

  it('counts and filters three hosts, one disabled, and finds them by voice', async () => {
    const { page } = world;
    await world.api.call('POST', '/api/rules', { name: '小美', enabled: false, voice: 'longanhuan' });
    await world.api.call('POST', '/api/rules', { name: 'Amy', enabled: true, voice: '', ttsPreset: '' });
    await page.reload();
    const filter = page.getByRole('group', { name: '按状态筛选' });
    await expect.poll(() => filter.getByRole('button').allTextContents(), soon).toEqual(['全部 3', '启用 2', '停用 1']);
    await filter.getByRole('button', { name: '停用 1' }).click();
    expect(await page.getByRole('article').allTextContents()).toEqual([expect.stringContaining('小美')]);
    await filter.getByRole('button', { name: '全部 3' }).click();
    const amy = card('Amy');
    expect(await amy.textContent()).toContain('默认音色');
    expect(await amy.textContent()).toContain('跟随全局默认');

    await page.getByRole('textbox', { name: '搜索主播' }).fill(' 龙安 ');
    await expect.poll(() => page.getByRole('article').count()).toBe(2);
    expect(await card('龙哥二号').count()).toBe(1);
    expect(await card('小美').count()).toBe(1);
    await filter.getByRole('button', { name: '启用 2' }).click();
    expect(await page.getByRole('article').count()).toBe(1);
    await page.getByRole('textbox', { name: '搜索主播' }).fill('没有这个');
    expect(await page.getByText('没有符合条件的主播。').count()).toBe(1);
  });

  it('shows a deleted host as missing and keeps the answer of the host on screen', async () => {
    const { page } = world;
    await world.open('#/hosts/gone-host');
    await expect.poll(() => page.getByRole('alert').textContent(), soon).toBe('主播不存在或已被删除');
    expect(await page.getByRole('textbox', { name: '主播名称' }).inputValue()).toBe('');

    // The list for the first host arrives after the user moved on to another host.
    const all = await rules();
    const [first, second] = [all[0], all[1]];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let lists = 0;
    const hold = async (route: Route) => {
      if (++lists === 1) await held;
      await route.continue();
    };
    await page.route('**/api/rules', hold);
    await page.evaluate((id) => (location.hash = `#/hosts/${id}`), first.id);
    await expect.poll(() => lists, soon).toBe(1);
    await page.evaluate((id) => (location.hash = `#/hosts/${id}`), second.id);
    const name = page.getByRole('textbox', { name: '主播名称' });
    await expect.poll(() => name.inputValue(), soon).toBe(second.name);
    const late = page.waitForResponse((r) => r.url().endsWith('/api/rules'));
    release();
    await late;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    expect(await name.inputValue()).toBe(second.name);
    await page.unroute('**/api/rules', hold);
    expect(world.pageErrors).toEqual([]);
  });

  it('never saves over a stored host whose record could not be read, until a retry reads it', async () => {
    const { page } = world;
    const host = (await rules())[0];
    let failing = true;
    const fail = async (route: Route) => {
      if (failing && route.request().method() === 'GET')
        return route.fulfill({ status: 500, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"error":"数据库正忙"}' });
      await route.continue();
    };
    const puts: string[] = [];
    const seen = (r: { method(): string; url(): string }) => {
      if (r.method() !== 'GET' && r.method() !== 'OPTIONS' && r.url().includes('/api/rules')) puts.push(r.url());
    };
    page.on('request', seen);
    await page.route('**/api/rules', fail);
    await world.open(`#/hosts/${host.id}`);
    const failure = page.getByTestId('read-failure');
    await expect.poll(() => failure.textContent(), soon).toContain('数据库正忙');
    const name = page.getByRole('textbox', { name: '主播名称' });
    await name.fill('新名字');
    const save = page.getByRole('button', { name: '保存主播' });
    expect(await save.isDisabled()).toBe(true);
    await name.press('Enter');
    await save.click({ force: true });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    expect(puts).toEqual([]);
    expect((await rules()).find((h) => h.id === host.id)).toStrictEqual(host);

    failing = false;
    await failure.getByRole('button', { name: '重新读取' }).click();
    await expect.poll(() => name.inputValue(), soon).toBe(host.name);
    expect(await failure.count()).toBe(0);
    expect(await save.isDisabled()).toBe(false);
    await page.unroute('**/api/rules', fail);
    page.off('request', seen);
  });

  it('previews one card at a time and deletes down to the first empty text', async () => {
    const { page } = world;
    await world.open('#/hosts');
    await page.reload();
    const cards = page.getByRole('article');
    await expect.poll(() => cards.count(), soon).toBe(3);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/tts/preview'));
    await card('小美').getByRole('button', { name: '试听' }).click();
    expect((await sent).postDataJSON()).toStrictEqual({ text: SampleLines[0].text, type: '开场', voice: 'longanhuan' });
    await expect.poll(() => card('小美').getByRole('button', { name: '播放中' }).count(), soon).toBe(1);
    expect(await card('Amy').getByRole('button', { name: '试听' }).isDisabled()).toBe(true);
    await expect.poll(() => card('Amy').getByRole('button', { name: '试听' }).isEnabled(), soon).toBe(true);

    for (let n = 3; n > 0; n--) {
      await cards.first().getByRole('button', { name: '删除' }).click();
      await expect.poll(() => cards.count(), soon).toBe(n - 1);
    }
    expect(await page.getByText('还没有虚拟主播。点「新建虚拟主播」创建;未创建时开播使用内置默认模板。').count()).toBe(1);
    expect(await rules()).toEqual([]);
    expect(world.pageErrors).toEqual([]);
  });
  it('searches a select left on its empty choice by what is typed, and says when nothing matches', async () => {
    const { page } = world;
    const made = await world.api.call<ScriptRule>('POST', '/api/rules', { name: '阿秀', category: '' });
    await world.open(`#/hosts/${made.json.id}`);
    const category = page.getByRole('combobox', { name: '擅长类目', exact: true });
    await expect.poll(() => category.getAttribute('placeholder'), soon).toBe('请选择擅长类目');
    expect(await category.inputValue()).toBe('');
    const listed = () => page.getByRole('option').allTextContents();
    // Typed into the empty choice: the text typed is all that is searched for.
    await category.click();
    await page.keyboard.type('家居');
    expect(await category.inputValue()).toBe('家居');
    await expect.poll(listed).toEqual(['家居日用']);
    await page.keyboard.type('电器');
    await expect.poll(() => page.getByText('没有匹配', { exact: true }).isVisible()).toBe(true);
    expect(await listed()).toEqual([]);
    await category.fill('家居');
    await page.getByRole('option', { name: '家居日用', exact: true }).click();
    expect(await category.inputValue()).toBe('家居日用');
    // Back to the empty choice: its label is the placeholder again, nothing typed.
    await choose('擅长类目', '请选择擅长类目');
    expect([await category.inputValue(), await category.getAttribute('placeholder')]).toEqual(['', '请选择擅长类目']);
    await page.screenshot({ path: '/tmp/quillon-host-category.png' });
    await page.getByRole('button', { name: '保存主播' }).click();
    await expect.poll(hash, soon).toBe('#/hosts');
    expect((await rules()).find((r) => r.id === made.json.id)).toMatchObject({ name: '阿秀', category: '' });
    expect(world.pageErrors).toEqual([]);
  });

  it('goes back to the empty choices: the global voice, no category; Enter in a new group name adds the group', async () => {
    const { page } = world;
    const made = await world.api.call<ScriptRule>('POST', '/api/rules', { name: '阿青', voice: 'longanhuan', category: '食品饮料' });
    await world.open(`#/hosts/${made.json.id}`);
    const voice = page.getByRole('combobox', { name: '主播音色', exact: true });
    await expect.poll(() => voice.inputValue(), soon).toBe('龙安欢 · 女声 欢脱元气（推荐）');
    await choose('主播音色', '跟随全局默认(设置页)');
    expect(await voice.inputValue()).toBe('跟随全局默认(设置页)');
    expect(await page.getByRole('button', { name: '试听 · 默认音色' }).count()).toBe(1);
    await choose('擅长类目', '请选择擅长类目');
    // A searchable select shows its empty choice as the placeholder (what is typed is searched for).
    const category = page.getByRole('combobox', { name: '擅长类目', exact: true });
    expect([await category.inputValue(), await category.getAttribute('placeholder')]).toEqual(['', '请选择擅长类目']);

    let puts = 0;
    const count = async (route: Route) => {
      if (route.request().method() === 'PUT') puts++;
      await route.continue();
    };
    await page.route('**/api/rules/*', count);
    await page.getByRole('button', { name: '新建分组' }).click();
    await page.getByRole('textbox', { name: '新分组名称' }).fill('夜场');
    await page.getByRole('textbox', { name: '新分组名称' }).press('Enter');
    await expect.poll(() => page.getByRole('combobox', { name: '主播分组', exact: true }).inputValue(), soon).toBe('夜场');
    expect(await page.getByRole('textbox', { name: '新分组名称' }).count()).toBe(0);
    expect(await hash()).toBe(`#/hosts/${made.json.id}`);
    expect(puts).toBe(0);

    await page.getByRole('button', { name: '保存主播' }).click();
    await expect.poll(hash, soon).toBe('#/hosts');
    await page.unroute('**/api/rules/*', count);
    expect(puts).toBe(1);
    expect((await rules()).find((r) => r.id === made.json.id)).toMatchObject({ name: '阿青', voice: '', category: '', group: '夜场' });
    expect(world.pageErrors).toEqual([]);
  });

  // Edits not yet saved: "未保存" at the editor's title and its save button kept in view, at both
  // window sizes; undone, the mark goes; Enter in the form still saves.
  it('shows unsaved edits at the title and keeps the save button in view', async () => {
    const { page } = world;
    const mark = page.getByRole('region', { name: '虚拟主播编辑' }).locator('.qn-hosted__bar').getByTestId('unsaved-mark');
    const bar = page.getByTestId('save-bar');
    const name = page.getByRole('textbox', { name: '主播名称' });
    const shots = '/tmp/quillon-pages27-shots';
    for (const [width, height] of [[1280, 820], [960, 640]] as const) {
      await page.setViewportSize({ width, height });
      await world.open('#/hosts/new');
      await expect.poll(() => page.getByRole('heading', { name: '创建虚拟主播' }).count(), soon).toBe(1);
      await expect.poll(() => name.isVisible(), soon).toBe(true);
      expect(await mark.count()).toBe(0);
      expect(await bar.getAttribute('data-unsaved')).toBe('false');
      await name.fill('小雪');
      await mainToTop(page);
      expect(await mark.textContent()).toBe('未保存');
      expect(await inView(mark)).toBe(true);
      expect(await inView(page.getByRole('button', { name: '创建主播' }))).toBe(true);
      await page.screenshot({ path: `${shots}/host-unsaved-${width}x${height}.png` });
      await name.fill('');
      await expect.poll(() => mark.count()).toBe(0);
    }
    await name.fill('小雪');
    await name.press('Enter');
    await expect.poll(hash, soon).toBe('#/hosts');
    const made = (await rules()).find((r) => r.name === '小雪')!;
    expect(made).toBeDefined();

    await world.open(`#/hosts/${made.id}`);
    await expect.poll(() => name.inputValue(), soon).toBe('小雪');
    expect(await mark.count()).toBe(0);
    await choose('擅长类目', '美妆个护');
    await mainToTop(page);
    expect(await inView(mark)).toBe(true);
    expect(await inView(page.getByRole('button', { name: '保存主播' }))).toBe(true);
    await page.getByRole('button', { name: '保存主播' }).click();
    await expect.poll(hash, soon).toBe('#/hosts');
    expect((await rules()).find((r) => r.id === made.id)).toMatchObject({ name: '小雪', category: '美妆个护' });
    expect(world.pageErrors).toEqual([]);
  });
});
