// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import { fakeBridge } from '../testing/fakeBridge';
import { renderThemed } from '../testing/render';
import type { Account, Status } from '../types';
import { accountName } from './AccountMenu';
import { needsSignIn } from './AuthGate';
import { sendCodeDisabled, sendCodeLabel, submission, submitDisabled } from './login';
import { forgetRelaunch, noteRelaunch, readRelaunch, relaunchKey, relaunchNoteMs, relaunchText, restartApp } from './restart';
import { accountStore, createAccountStore, creditBalance } from './store';

afterEach(cleanup);

const status = (over: Partial<Status> = {}): Status => ({ required: true, logged_in: false, oem: 'live', phone: '', ...over });
const account = (over: Partial<Account> = {}): Account => ({
  logged_in: true,
  username: 'shop',
  display_name: '',
  email: '',
  quota: 1500,
  used_quota: 500,
  request_count: 1,
  ...over,
});

describe('sign-in rules', () => {
  it.each([
    [status(), true],
    [status({ required: false }), false],
    [status({ logged_in: true }), false],
    [null, false],
  ])('the gate for %j shows the sign-in page: %s', (s, want) => {
    expect(needsSignIn(s)).toBe(want);
  });

  it.each([
    [60, false, '60s'],
    [59, true, '59s'],
    [0, true, '发送中…'],
    [0, false, '获取验证码'],
  ])('send button at %is (sending %s) reads %s', (n, sending, label) => {
    expect(sendCodeLabel(n, sending)).toBe(label);
  });

  it.each([
    [0, false, '', true],
    [0, false, '  ', false],
    [5, false, '138', true],
    [0, true, '138', true],
    [0, false, '138', false],
  ])('send button at %is, sending %s, phone %j disabled: %s', (n, sending, phone, want) => {
    expect(sendCodeDisabled(n, sending, phone)).toBe(want);
  });

  it('sends the phone, code and invite trimmed and the password as typed', () => {
    const form = { phone: ' 138 ', password: ' p w ', code: ' 123456 ', invite: '' };
    expect(submission('register', form)).toEqual({
      kind: 'register',
      phone: '138',
      password: ' p w ',
      code: '123456',
      registerCode: '',
    });
    expect(submission('login', form)).toEqual({ kind: 'login', phone: '138', password: ' p w ' });
    expect(submitDisabled('register', false, { phone: '1', password: '2', code: '' })).toBe(true);
    expect(submitDisabled('login', false, { phone: '1', password: '2', code: '' })).toBe(false);
  });

  it.each([
    [status({ phone: '13800138000' }), account(), '13800138000'],
    [status(), account({ username: 'shop13800' }), 'shop13800'],
    [status(), null, '未登录'],
    [null, null, ''], // no server has said: no sign-in state
  ])('account name', (s, a, want) => {
    expect(accountName(s, a)).toBe(want);
  });

  it.each([
    [account({ quota: 0 }), 0],
    [account({ error: '无法连接 Zado: x' }), undefined],
    [null, undefined],
  ])('credit balance', (a, want) => {
    expect(creditBalance(a)).toBe(want);
  });
});

describe('restartApp', () => {
  it('does nothing outside the desktop program', async () => {
    await expect(restartApp(() => undefined)).resolves.toBe(false);
  });
  it('stops the server, ignoring a failure, then relaunches', async () => {
    const bridge = fakeBridge({
      stop_sidecar: () => {
        throw 'no';
      },
      app_relaunch: () => null,
    });
    await expect(restartApp(() => bridge)).resolves.toBe(true);
    expect(bridge.calls.map((c) => c.name)).toEqual(['stop_sidecar', 'app_relaunch']);
  });
});

describe('AccountStore', () => {
  function api(over: Record<string, unknown> = {}) {
    return {
      homeStatus: vi.fn(async () => status({ logged_in: true, phone: '138' })),
      homeLogin: vi.fn(async () => status({ logged_in: true })),
      homeSendSms: vi.fn(async () => {}),
      homeRegister: vi.fn(async () => status({ logged_in: true })),
      homeLogout: vi.fn(async () => status()),
      homeAccount: vi.fn(async () => account()),
      ...over,
    };
  }

  it('is ready after a failed status, with no status', async () => {
    const s = createAccountStore({ api: api({ homeStatus: async () => Promise.reject(new Error('x')) }) as never });
    await s.getState().refreshStatus();
    expect(s.getState()).toMatchObject({ ready: true, status: null });
  });

  it('reads the account once signed in; in a plain browser a sign-in reads it too', async () => {
    const a = api();
    let t = 1000;
    const s = createAccountStore({ api: a as never, restart: async () => false, now: () => t });
    await s.getState().refreshStatus();
    await vi.waitFor(() => expect(s.getState().account?.quota).toBe(1500));
    expect(s.getState().accountAt).toBe(1000);
    await s.getState().login('138', 'pw');
    expect(a.homeAccount).toHaveBeenCalledTimes(2);
    // At most every 120 s; the time is taken before the read, so a failure waits as long.
    a.homeAccount.mockRejectedValue(new Error('down'));
    t = 1000 + 119_999;
    s.getState().refreshAccountIfStale(120_000);
    expect(a.homeAccount).toHaveBeenCalledTimes(2);
    t = 1000 + 120_000;
    s.getState().refreshAccountIfStale(120_000);
    expect(a.homeAccount).toHaveBeenCalledTimes(3);
    expect(s.getState().accountAt).toBe(t);
    await act(async () => {});
    expect(s.getState().account?.quota).toBe(1500); // a failed read keeps the last one
  });

  it('a failed sign-in changes nothing; a sign-out forgets the account and restarts', async () => {
    const restart = vi.fn(async () => true);
    const a = api({ homeLogin: async () => Promise.reject(new ApiError('手机号或密码错误', 401)) });
    const s = createAccountStore({ api: a as never, restart });
    s.setState({ status: status(), account: account() });
    await expect(s.getState().login('138', 'x')).rejects.toThrow('手机号或密码错误');
    expect(s.getState().status).toEqual(status());
    expect(restart).not.toHaveBeenCalled();
    await s.getState().logout();
    expect(s.getState()).toMatchObject({ status: status(), account: null });
    expect(restart).toHaveBeenCalledTimes(1);
  });
});

describe('the wait while the program starts again', () => {
  function api() {
    return {
      homeStatus: vi.fn(async () => status()),
      homeLogin: vi.fn(async () => status({ logged_in: true })),
      homeSendSms: vi.fn(async () => {}),
      homeRegister: vi.fn(async () => status({ logged_in: true })),
      homeLogout: vi.fn(async () => status()),
      homeAccount: vi.fn(async () => account()),
    };
  }

  it.each([
    ['a sign-in relaunching', 'login', true, 'signin', ['signin']],
    ['a sign-out relaunching', 'logout', true, 'signout', ['signout']],
    ['a sign-in in a plain browser', 'login', false, '', ['signin', '']],
  ] as const)('%s', async (_, action, relaunches, restarting, notes) => {
    const noted: string[] = [];
    let during = '';
    const s = createAccountStore({
      api: api() as never,
      restart: async () => {
        during = s.getState().restarting;
        return relaunches;
      },
      note: (why) => noted.push(why),
    });
    await (action === 'login' ? s.getState().login('138', 'pw') : s.getState().logout());
    expect(during).toBe(action === 'login' ? 'signin' : 'signout');
    expect(s.getState().restarting).toBe(restarting);
    expect(noted).toEqual(notes);
  });

  it('a relaunch that fails takes the wait back', async () => {
    const noted: string[] = [];
    const s = createAccountStore({ api: api() as never, restart: async () => Promise.reject(new Error('no relaunch')), note: (why) => noted.push(why) });
    await expect(s.getState().login('138', 'pw')).rejects.toThrow('no relaunch');
    expect(s.getState().restarting).toBe('');
    expect(noted).toEqual(['signin', '']);
  });

  // Storage of the web view, shared by both copies of the program.
  const memory = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
  };
  it.each([
    ['a sign-in just now', (st: ReturnType<typeof memory>) => noteRelaunch('signin', 1_000, st), 2_000, 'signin', '登录成功，正在打开你的账号…'],
    ['a sign-out just now', (st: ReturnType<typeof memory>) => noteRelaunch('signout', 1_000, st), 2_000, 'signout', '已退出登录，正在重新打开…'],
    ['a note of an earlier start', (st: ReturnType<typeof memory>) => noteRelaunch('signin', 1_000, st), 1_000 + relaunchNoteMs + 1, '', '加载中…'],
    ['a note from the future (the clock set back)', (st: ReturnType<typeof memory>) => noteRelaunch('signin', 5_000, st), 1_000, '', '加载中…'],
    ['nothing noted', () => {}, 2_000, '', '加载中…'],
    ['something else kept there', (st: ReturnType<typeof memory>) => st.setItem(relaunchKey, '{"why":"update","at":1000}'), 2_000, '', '加载中…'],
    ['not JSON', (st: ReturnType<typeof memory>) => st.setItem(relaunchKey, 'x'), 2_000, '', '加载中…'],
  ])('the new copy after %s', (_, write, now, want, text) => {
    const st = memory();
    write(st);
    expect(readRelaunch(now, st)).toBe(want);
    expect(relaunchText(readRelaunch(now, st))).toBe(text);
    forgetRelaunch(st);
    expect(readRelaunch(now, st)).toBe('');
  });
});

describe('LoginPage', () => {
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    accountStore.setState({ status: status(), ready: true, account: null });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('counts down 60s, 59s … after a code was sent, across a switch of mode, and says so without a phone', async () => {
    const sendSms = vi.fn(async () => {});
    accountStore.setState({ sendSms });
    const { LoginPage } = await import('./LoginPage');
    renderThemed(<LoginPage />);
    fireEvent.click(screen.getByRole('button', { name: '还没有账号?去注册' }));
    const send = () => screen.getByRole('button', { name: /获取验证码|\d+s|发送中/ }) as HTMLButtonElement;
    expect(send().disabled).toBe(true);
    const phone = screen.getByPlaceholderText('请输入手机号');
    fireEvent.change(phone, { target: { value: '   ' } });
    expect(send().disabled).toBe(false);
    await act(async () => {
      fireEvent.click(send());
    });
    expect(screen.getByRole('alert').textContent).toBe('请先输入手机号');
    expect(sendSms).not.toHaveBeenCalled();

    fireEvent.change(phone, { target: { value: ' 13800138000 ' } });
    await act(async () => {
      fireEvent.click(send());
    });
    expect(sendSms).toHaveBeenCalledWith('13800138000', 'register');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(send().textContent).toBe('60s');
    expect(send().disabled).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(send().textContent).toBe('59s');
    fireEvent.click(screen.getByRole('button', { name: '已有账号?去登录' }));
    fireEvent.click(screen.getByRole('button', { name: '还没有账号?去注册' }));
    expect(send().textContent).toMatch(/^5\ds$/);
    for (let i = 0; i < 60; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
      });
    }
    expect(send().textContent).toBe('获取验证码');
    expect(send().disabled).toBe(false);
  });

  it('shows the server error above the form and keeps the input', async () => {
    const login = vi.fn(async () => Promise.reject(new ApiError('手机号或密码错误', 401)));
    accountStore.setState({ login });
    const { LoginPage } = await import('./LoginPage');
    renderThemed(<LoginPage />);
    const submit = screen.getByRole('button', { name: '登录' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('请输入手机号'), { target: { value: ' 138 ' } });
    fireEvent.change(screen.getByPlaceholderText('请输入密码'), { target: { value: ' pw ' } });
    await act(async () => {
      fireEvent.click(submit);
    });
    expect(login).toHaveBeenCalledWith('138', ' pw ');
    expect(screen.getByRole('alert').textContent).toBe('手机号或密码错误');
    expect((screen.getByPlaceholderText('请输入手机号') as HTMLInputElement).value).toBe(' 138 ');
    // Switching modes clears the error and keeps the phone and the password.
    fireEvent.click(screen.getByRole('button', { name: '还没有账号?去注册' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByPlaceholderText('设置登录密码') as HTMLInputElement).value).toBe(' pw ');
  });

  it('the gate shows the loading view, then the sign-in page', async () => {
    const { AuthGate } = await import('./AuthGate');
    let answer!: (s: Status) => void;
    accountStore.setState({
      ready: false,
      status: null,
      refreshStatus: async () => {
        const s = await new Promise<Status>((r) => (answer = r));
        accountStore.setState({ status: s, ready: true });
      },
    });
    render(<AuthGate>应用</AuthGate>);
    expect(screen.getByText('加载中…')).toBeTruthy();
    await act(async () => answer(status({ required: false })));
    expect(screen.getByText('应用')).toBeTruthy();
  });
});
