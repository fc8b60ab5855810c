// The signed-in account as the page keeps it: the server's account status and the cloud
// account's balance.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { ServerApi } from '../api';
import type { LiveTell } from '../live/store';
import type { Account, Status } from '../types';
import { forgetRelaunch, noteRelaunch, restartApp, type RelaunchWhy } from './restart';

export interface AccountFields {
  status: Status | null;
  account: Account | null;
  ready: boolean;
  accountAt: number;
  // The program is being started again after a sign-in or a sign-out ("" otherwise): the page
  // shows the wait instead of the application or the form until the new copy takes over.
  restarting: RelaunchWhy | '';
}

export interface AccountActions {
  refreshStatus(): Promise<void>;
  login(phone: string, password: string): Promise<void>;
  sendSms(phone: string, scene: string): Promise<void>;
  register(phone: string, password: string, code: string, registerCode: string): Promise<void>;
  logout(): Promise<void>;
  refreshAccount(): Promise<void>;
  refreshAccountIfStale(maxAgeMs: number): void;
}

export type AccountState = AccountFields & AccountActions;

export interface AccountDeps {
  api?: Pick<
    typeof ServerApi,
    'homeStatus' | 'homeLogin' | 'homeSendSms' | 'homeRegister' | 'homeLogout' | 'homeAccount'
  >;
  restart?: () => Promise<boolean>;
  now?: () => number;
  // Leaves the reason for the new copy's page ("" takes it back: nothing relaunched).
  note?: (why: RelaunchWhy | '') => void;
}

export function createAccountStore({
  api = ServerApi,
  restart = () => restartApp(),
  now = Date.now,
  note = (why) => (why ? noteRelaunch(why) : forgetRelaunch()),
}: AccountDeps = {}): StoreApi<AccountState> {
  return createStore<AccountState>()((set, get) => {
    // The relaunch after a sign-in or sign-out; false outside the desktop program (then the page
    // goes on by itself).
    const relaunch = async (why: RelaunchWhy): Promise<boolean> => {
      note(why);
      set({ restarting: why });
      try {
        if (await restart()) return true;
      } catch (err) {
        note('');
        set({ restarting: '' });
        throw err;
      }
      note('');
      set({ restarting: '' });
      return false;
    };
    return {
      status: null,
      account: null,
      ready: false,
      accountAt: 0,
      restarting: '',

      async refreshStatus() {
        try {
          const status = await api.homeStatus();
          set({ status: status ?? null, ready: true });
          if (status?.logged_in) void get().refreshAccount();
        } catch {
          set({ ready: true });
        }
      },

      async login(phone, password) {
        const status = await api.homeLogin(phone, password);
        set({ status: status ?? null });
        if (!(await relaunch('signin'))) await get().refreshAccount();
      },

      async sendSms(phone, scene) {
        await api.homeSendSms(phone, scene);
      },

      async register(phone, password, code, registerCode) {
        const status = await api.homeRegister(phone, password, code, registerCode);
        set({ status: status ?? null });
        if (!(await relaunch('signin'))) await get().refreshAccount();
      },

      async logout() {
        const status = await api.homeLogout();
        set({ status: status ?? null, account: null });
        await relaunch('signout');
      },

      async refreshAccount() {
        try {
          const account = await api.homeAccount();
          if (account && typeof account === 'object') set({ account, accountAt: now() });
        } catch {
          // the pill and the balance line keep what they had
        }
      },

      refreshAccountIfStale(maxAgeMs) {
        if (!get().status?.logged_in) return;
        const t = now();
        if (Math.abs(t - get().accountAt) < maxAgeMs) return;
        set({ accountAt: t });
        void get().refreshAccount();
      },
    };
  });
}

export const accountStore = createAccountStore();

export function useAccount<T>(select: (s: AccountState) => T): T {
  return useStore(accountStore, select);
}

// The balance the page may show: only from an account without an error.
export function creditBalance(account: Account | null): number | undefined {
  if (!account || account.error || typeof account.quota !== 'number') return undefined;
  return account.quota;
}

// While a room is on air the balance is read again when it is older than this, on the live
// store's beat.
export const accountMaxAgeMs = 120_000;

// The account following a live store's beat while a room is on air. Returns the function that
// stops it.
export function refreshOnAir(
  live: { getState(): { onTell(fn: (tell: LiveTell) => void): () => void } },
  account: { getState(): Pick<AccountActions, 'refreshAccountIfStale'> } = accountStore,
): () => void {
  return live.getState().onTell((tell) => {
    if (tell.kind === 'onAir') account.getState().refreshAccountIfStale(accountMaxAgeMs);
  });
}
