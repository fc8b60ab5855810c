// Sign-in and registration against the real server and the fake cloud; after either the page
// stops the server and relaunches the program, and the new copy opens signed in.
import { afterEach, describe, expect, it } from 'vitest';
import { cloudPassword, cloudPhone, eventually, frozenPassword, makeShop, smsCode, World } from '../harness/harness';

let world: World | undefined;
afterEach(async () => {
  await world?.close();
  world = undefined;
});

describe('sign-in', () => {
  it('shows a signed-out user the sign-in page, signs in, stops the server and relaunches signed in', async () => {
    world = await World.create();
    const { page, bridge, cloud } = world;
    await world.open();
    await expect.poll(() => page.getByRole('heading', { name: '欢迎回来' }).isVisible(), { timeout: 30_000 }).toBe(true);
    expect(await page.getByRole('navigation', { name: '主导航' }).count()).toBe(0);
    // The sign-in page came with the first load: no script or style sheet but those the page's
    // HTML names was fetched to draw it.
    const later = await page.evaluate(async () => {
      const html = await (await fetch(location.origin + location.pathname)).text();
      const named = [...html.matchAll(/(?:src|href)="([^"]+\.(?:js|css))"/g)].map((m) => new URL(m[1]!, location.href).href);
      return performance
        .getEntriesByType('resource')
        .map((e) => e.name)
        .filter((n) => /\.(js|css)(\?|$)/.test(n) && !named.includes(n));
    });
    expect(later).toEqual([]);

    const phone = page.getByPlaceholder('请输入手机号');
    const password = page.getByPlaceholder('请输入密码');
    const submit = page.getByRole('button', { name: '登录', exact: true });
    expect(await submit.isDisabled()).toBe(true);
    // The theme: inputs in the inputs' line colour, radius 10, the medium size; the phone field
    // has the focus, drawn in the accent colour.
    const look = (el: Element) => {
      const cs = getComputedStyle(el);
      return [cs.borderTopColor, cs.borderTopLeftRadius, cs.height];
    };
    expect(await password.evaluate(look)).toEqual(['rgb(210, 210, 215)', '10px', '42px']);
    // The focus colour fades in: read once its transition has ended.
    await expect.poll(() => phone.evaluate((el) => [document.activeElement === el, getComputedStyle(el).borderTopColor])).toEqual([
      true,
      'rgb(201, 75, 10)',
    ]);

    // The cloud's refusal, with markup in it, shows as text above the form.
    await phone.fill(` ${cloudPhone} `);
    await password.fill(frozenPassword);
    await submit.click();
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.textContent()).toBe('<b>账号已冻结</b><img src=x onerror="window.__qnInjected=1">');
    expect(await page.evaluate(() => (window as unknown as { __qnInjected?: number }).__qnInjected)).toBeUndefined();
    await password.fill('wrong');
    await submit.click();
    await expect.poll(() => alert.textContent()).toBe('手机号或密码错误');
    expect(await phone.inputValue()).toBe(` ${cloudPhone} `);
    expect(bridge.names()).not.toContain('stop_sidecar');

    await password.fill(cloudPassword);
    await submit.click();
    await eventually(() => (world!.relaunches === 1 ? true : undefined), 'the relaunch');
    const restart = bridge.names().filter((n) => n === 'stop_sidecar' || n === 'app_relaunch');
    expect(restart).toEqual(['stop_sidecar', 'app_relaunch']);
    const login = cloud.to('/api/v1/auth/login/password').at(-1)!;
    expect(JSON.parse(login.body)).toEqual({ phone: cloudPhone, password: cloudPassword });

    // The new copy: a new server on the same home, signed in, the frame with the balance.
    await expect.poll(() => page.getByRole('button', { name: `账号 ${cloudPhone}` }).isVisible(), { timeout: 30_000 }).toBe(true);
    await expect.poll(() => page.getByTestId('credit-pill').textContent()).toBe('积分 1,500');
    expect(world.servers).toHaveLength(2);
    expect(world.servers[0].exited).toBe(true);
    expect(world.pageErrors).toEqual([]);
  });

  // From the sign-in's answer until the new copy has opened the account the window says what it
  // is doing: in the copy that signed in (not the application with its server being stopped, nor
  // the form), in the new copy's first paint before its scripts have run, and while it waits for
  // its server.
  it('shows a sign from 登录 until the new copy has opened the account', async () => {
    world = await World.create();
    const w = world;
    const { page, bridge } = w;
    const shots = '/tmp/quillon-pages27-shots';
    const picture = async (name: string) => {
      for (const [width, height] of [[1280, 820], [960, 640]] as const) {
        await page.setViewportSize({ width, height });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))).catch(() => {});
        await page.screenshot({ path: `${shots}/${name}-${width}x${height}.png` });
      }
      await page.setViewportSize({ width: 1280, height: 820 });
    };
    let letStop: () => void = () => {};
    const stopHeld = new Promise<void>((r) => (letStop = r));
    bridge.handlers.stop_sidecar = async () => {
      await stopHeld;
      await w.server?.kill();
      w.server = null;
      return null;
    };
    // The new copy's scripts wait until the test lets them go (its first paint is the HTML's).
    let letScripts: () => void = () => {};
    const scriptsHeld = new Promise<void>((r) => (letScripts = r));
    let relaunched = false;
    bridge.handlers.app_relaunch = async () => {
      w.relaunches++;
      await page.route('**/assets/*.js', async (route) => {
        await scriptsHeld;
        await route.fallback();
      });
      relaunched = true;
      setTimeout(() => void page.goto(w.ui.url).catch(() => {}), 0);
      return null;
    };
    await w.open();
    await expect.poll(() => page.getByRole('heading', { name: '欢迎回来' }).isVisible(), { timeout: 30_000 }).toBe(true);
    await page.getByPlaceholder('请输入手机号').fill(cloudPhone);
    await page.getByPlaceholder('请输入密码').fill(cloudPassword);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    const sign = page.getByRole('status').filter({ hasText: '登录成功，正在打开你的账号…' });
    await expect.poll(() => sign.isVisible()).toBe(true);
    expect(await page.getByRole('navigation', { name: '主导航' }).count()).toBe(0);
    expect(await page.getByRole('heading', { name: '欢迎回来' }).count()).toBe(0);
    await picture('signin-restarting');

    letStop();
    await expect.poll(() => relaunched).toBe(true);
    // The new copy, before its scripts have run: the sign of its HTML, not an empty page.
    const boot = page.getByRole('status').filter({ hasText: '加载中…' });
    await expect.poll(() => boot.isVisible(), { timeout: 30_000 }).toBe(true);
    expect(await page.locator('.qn-boot').count()).toBe(1);
    await picture('signin-first-paint');
    letScripts();
    // Its scripts run; its server is not up yet: the sign says what it is opening.
    await expect.poll(() => sign.isVisible(), { timeout: 30_000 }).toBe(true);
    expect(await page.locator('.qn-loading__spinner').isVisible()).toBe(true);
    await picture('signin-new-copy-waiting');
    await w.startServer();
    await expect.poll(() => page.getByRole('button', { name: `账号 ${cloudPhone}` }).isVisible(), { timeout: 30_000 }).toBe(true);
    // Once open, the note is gone: a later reload waits with "加载中…" only.
    expect(await page.evaluate(() => localStorage.getItem('quillon.relaunch'))).toBeNull();
    expect(w.pageErrors).toEqual([]);
  });

  it('registers with an SMS code: the countdown, the missing phone, then the relaunch', async () => {
    world = await World.create();
    const { page, bridge, cloud } = world;
    await world.open();
    await page.getByRole('button', { name: '还没有账号?去注册' }).click();
    await expect.poll(() => page.getByRole('heading', { name: '创建账号' }).isVisible()).toBe(true);

    const send = page.getByRole('button', { name: /获取验证码|^\d+s$|发送中/ });
    expect(await send.isDisabled()).toBe(true);
    const phone = page.getByPlaceholder('请输入手机号');
    await phone.fill('   ');
    await send.click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('请先输入手机号');
    expect(cloud.to('/api/v1/auth/sms/send')).toHaveLength(0);

    await phone.fill('13900139000');
    await send.click();
    await expect.poll(() => send.textContent()).toBe('60s');
    expect(await send.isDisabled()).toBe(true);
    await expect.poll(() => send.textContent(), { timeout: 5000 }).toBe('59s');
    const sms = cloud.to('/api/v1/auth/sms/send');
    expect(sms).toHaveLength(1);
    expect(new URLSearchParams(sms[0].query).get('scene')).toBe('register');
    expect(JSON.parse(sms[0].body)).toEqual({ phone: '13900139000' });
    expect(await page.getByRole('alert').count()).toBe(0);

    await page.getByPlaceholder('设置登录密码').fill('new-pass ');
    await page.getByPlaceholder('6 位验证码').fill(` ${smsCode} `);
    await page.getByPlaceholder('有代理邀请码可填').fill(' AG01 ');
    await page.getByRole('button', { name: '注册并登录' }).click();
    await eventually(() => (world!.relaunches === 1 ? true : undefined), 'the relaunch');
    expect(bridge.names().filter((n) => n === 'stop_sidecar' || n === 'app_relaunch')).toEqual(['stop_sidecar', 'app_relaunch']);
    expect(JSON.parse(cloud.to('/api/v1/auth/register')[0].body)).toEqual({
      code: smsCode,
      password: 'new-pass ',
      phone: '13900139000',
      register_code: 'AG01',
    });
    await expect.poll(() => page.getByRole('button', { name: '账号 13900139000' }).isVisible(), { timeout: 30_000 }).toBe(true);
    expect(world.pageErrors).toEqual([]);
  });

  it('signs out through the account menu and comes back to the sign-in page', async () => {
    world = await World.create();
    await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const { page, bridge } = world;
    await world.open();
    await page.getByRole('button', { name: `账号 ${cloudPhone}` }).click();
    const menu = page.getByLabel('账号菜单');
    await expect.poll(() => menu.textContent()).toContain('积分余额 1,500 · 已用 500');
    await menu.getByRole('menuitem', { name: '退出登录' }).click();
    await eventually(() => (world!.relaunches === 1 ? true : undefined), 'the relaunch');
    expect(bridge.names().filter((n) => n === 'stop_sidecar' || n === 'app_relaunch')).toEqual(['stop_sidecar', 'app_relaunch']);
    await expect.poll(() => page.getByRole('heading', { name: '欢迎回来' }).isVisible(), { timeout: 30_000 }).toBe(true);
  });

  it('asks before signing out while a room is live, and stops the room through the server before the restart', async () => {
    // The loop's state when the page stops the server for the restart.
    let stateAtStop = '';
    world = await World.create({
      handlers: {
        stop_sidecar: async () => {
          stateAtStop = (await world!.api.call<{ state: string }>('GET', '/api/live/current')).json.state;
          await world!.server?.kill();
          world!.server = null;
          return null;
        },
      },
    });
    await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    await world.server!.kill();
    await world.startServer();
    const shop = await makeShop(world.api);
    const start = await world.api.call('POST', `/api/rooms/${shop.room}/start`, {});
    expect(start.status, start.text).toBe(200);
    const { page, bridge } = world;
    const stops: string[] = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/stop')) stops.push(`${new URL(r.url()).pathname} ${r.postData() ?? ''}`);
    });
    await world.open();
    await expect.poll(() => page.getByTestId('live-pill').textContent()).not.toBe('未开播');
    const signOut = async () => {
      await page.getByRole('button', { name: `账号 ${cloudPhone}` }).click();
      await page.getByLabel('账号菜单').getByRole('menuitem', { name: '退出登录' }).click();
      await expect.poll(() => page.getByText('直播间正在直播。退出登录会结束本场直播，并重启程序。').isVisible()).toBe(true);
    };
    // Asked first: cancelling leaves the room live and the account signed in.
    await signOut();
    await page.getByRole('button', { name: '取消' }).click();
    await expect.poll(() => page.getByText('直播进行中').count()).toBe(0);
    expect(bridge.names()).not.toContain('stop_sidecar');
    expect(stops).toEqual([]);
    expect((await world.api.call<{ state: string }>('GET', '/api/live/current')).json.state).toBe('running');
    expect((await world.api.call<{ logged_in: boolean }>('GET', '/api/home/status')).json.logged_in).toBe(true);

    await signOut();
    await page.getByRole('button', { name: '结束直播并退出登录' }).click();
    await eventually(() => (world!.relaunches === 1 ? true : undefined), 'the relaunch');
    // Stopped for the sign-out: never resumed by itself.
    expect(stops).toEqual([`/api/rooms/${shop.room}/stop {"reason":"signout"}`]);
    expect(stateAtStop).toBe('idle');
    expect(bridge.names().filter((n) => n === 'stop_sidecar' || n === 'app_relaunch')).toEqual(['stop_sidecar', 'app_relaunch']);
    await expect.poll(() => page.getByRole('heading', { name: '欢迎回来' }).isVisible(), { timeout: 30_000 }).toBe(true);
  });

  it('shows why a sign-out failed, and stays signed in', async () => {
    world = await World.create();
    await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    const { page, bridge } = world;
    await page.route(/\/api\/home\/logout$/, (route) =>
      route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: '云端暂时不可用,请稍后重试' }) }),
    );
    await world.open();
    await page.getByRole('button', { name: `账号 ${cloudPhone}` }).click();
    const menu = page.getByLabel('账号菜单');
    await menu.getByRole('menuitem', { name: '退出登录' }).click();
    await expect.poll(() => menu.getByRole('alert').textContent()).toBe('云端暂时不可用,请稍后重试');
    expect(bridge.names()).not.toContain('stop_sidecar');
    expect(world.relaunches).toBe(0);
    expect(await page.getByRole('navigation', { name: '主导航' }).isVisible()).toBe(true);
  });
});
