// After a sign-in, a registration or a sign-out the desktop program stops its server and starts
// again, so that the new server opens the signed-in account's data. Outside the desktop program
// there is nothing to restart.
import type { DesktopBridge } from '../desktop/bridge';
import { desktopBridge } from '../desktop/bridge';

export async function restartApp(bridge: () => DesktopBridge | undefined = desktopBridge): Promise<boolean> {
  const b = bridge();
  if (!b) return false;
  try {
    await b.invoke('stop_sidecar');
  } catch {
    // the relaunch happens all the same
  }
  await b.invoke('app_relaunch');
  return true;
}

// Why the program is being started again, left for the new copy's page (the two copies share the
// web view's storage): its loading view says what it is opening instead of only "加载中…".
export type RelaunchWhy = 'signin' | 'signout';
export const relaunchKey = 'quillon.relaunch';
// A note older than this is of an earlier start, not of this one.
export const relaunchNoteMs = 60_000;

type NoteStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
const localStore = (): NoteStorage | undefined => {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
};

export function noteRelaunch(why: RelaunchWhy, now = Date.now(), storage: NoteStorage | undefined = localStore()): void {
  try {
    storage?.setItem(relaunchKey, JSON.stringify({ why, at: now }));
  } catch {
    // without storage the new copy only says "加载中…"
  }
}

// The note of the relaunch that started this copy, or "" (none, stale, or not readable).
export function readRelaunch(now = Date.now(), storage: NoteStorage | undefined = localStore()): RelaunchWhy | '' {
  try {
    const v = JSON.parse(storage?.getItem(relaunchKey) ?? 'null') as { why?: unknown; at?: unknown } | null;
    if (!v || typeof v.at !== 'number' || now - v.at < 0 || now - v.at > relaunchNoteMs) return '';
    return v.why === 'signin' || v.why === 'signout' ? v.why : '';
  } catch {
    return '';
  }
}

export function forgetRelaunch(storage: NoteStorage | undefined = localStore()): void {
  try {
    storage?.removeItem(relaunchKey);
  } catch {
    // nothing kept
  }
}

// What the loading view says while the program starts again (and, in the copy that asked for
// it, from the answer until it goes).
export function relaunchText(why: RelaunchWhy | ''): string {
  if (why === 'signin') return '登录成功，正在打开你的账号…';
  if (why === 'signout') return '已退出登录，正在重新打开…';
  return '加载中…';
}
