// The update flow's page side: the install id, the check, the install with its progress, and the
// program's version. The desktop program's updater does the work behind the commands
// "updater_check", "updater_download" (download and verify: nothing in use changes) and
// "updater_install" (the switch, after which the desktop program relaunches by itself), and reports
// the download as the event "updater-progress". One pending update per page, shared by the banner
// and the settings card: every check replaces it. An install that failed keeps it, so the install
// (or its relaunch) can be tried again.
import type { DesktopBridge } from '../desktop/bridge';
import { desktopBridge } from '../desktop/bridge';

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string;
}

export const INSTALL_ID_KEY = 'quillon-install-id';
export const DISMISSED_KEY = 'quillon.update.dismissed';
export const NO_PENDING_UPDATE = '没有待安装的更新,请先检查更新';
// What "updater_install" answers when a room is on air right before the switch: nothing switched.
export const ROOM_LIVE_REFUSAL = '直播间正在直播,没有切换到新版本';

export type ProgressEvent =
  | { event: 'Started'; contentLength?: number }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

// What the updater answers to a check.
interface CheckAnswer {
  version: string;
  currentVersion: string;
  body?: string | null;
}

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'>;

export interface UpdateDeps {
  bridge: () => DesktopBridge | undefined;
  storage: () => Storage | undefined;
  randomId: () => string;
}

function browserStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function randomId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export const defaultDeps: UpdateDeps = { bridge: desktopBridge, storage: browserStorage, randomId };

// Folds the download's events into the percentage shown: 0 while the length is unknown, at most
// 99 until "Finished", which gives 100.
export function progressFolder(report: (percent: number) => void) {
  let total = 0;
  let received = 0;
  return (e: ProgressEvent) => {
    if (e.event === 'Started') {
      total = e.contentLength && e.contentLength > 0 ? e.contentLength : 0;
      received = 0;
      report(0);
    } else if (e.event === 'Progress') {
      received += e.chunkLength;
      report(total > 0 ? Math.min(99, Math.round((received / total) * 100)) : 0);
    } else if (e.event === 'Finished') {
      report(100);
    }
  };
}

// The progress text of the banner and the card.
export function progressText(percent: number): string {
  return percent >= 100 ? '即将重启…' : `更新中 ${percent}%`;
}

export function createUpdateService(deps: UpdateDeps = defaultDeps) {
  let pending: UpdateInfo | null = null;

  function getInstallId(): string | undefined {
    const s = deps.storage();
    if (!s) return undefined;
    try {
      const have = s.getItem(INSTALL_ID_KEY);
      if (have) return have;
      const id = deps.randomId();
      s.setItem(INSTALL_ID_KEY, id);
      return id;
    } catch {
      return undefined;
    }
  }

  async function checkForUpdate(): Promise<UpdateInfo | null> {
    const b = deps.bridge();
    if (!b) return null;
    const answer = await b.invoke<CheckAnswer | null>('updater_check', { installId: getInstallId() ?? '' });
    if (!answer) {
      pending = null;
      return null;
    }
    pending = {
      version: answer.version,
      currentVersion: answer.currentVersion,
      notes: (answer.body ?? '').trim(),
    };
    return pending;
  }

  // Downloads and verifies the pending update, then, once beforeSwitch has run (the place to end a
  // live room: a failed download ends nothing; a failure of its own switches nothing), switches to
  // it; the desktop program then relaunches by itself. While a room is on air the desktop program
  // switches nothing and the install rejects with ROOM_LIVE_REFUSAL.
  async function installUpdate(onProgress: (percent: number) => void, beforeSwitch?: () => Promise<void>): Promise<void> {
    const b = deps.bridge();
    if (!b || !pending) throw new Error(NO_PENDING_UPDATE);
    const { version } = pending;
    const stop = b.listen<ProgressEvent>('updater-progress', progressFolder(onProgress));
    try {
      await b.invoke('updater_download', { version });
    } finally {
      stop();
    }
    onProgress(100);
    if (beforeSwitch) await beforeSwitch();
    await b.invoke('updater_install', { version });
  }

  // The text of the desktop program's last failed install, which outlives a reload of the page.
  async function lastInstallError(): Promise<string> {
    const b = deps.bridge();
    if (!b) return '';
    try {
      return (await b.invoke<string | null>('updater_last_error')) ?? '';
    } catch {
      return '';
    }
  }

  async function getAppVersion(): Promise<string> {
    const b = deps.bridge();
    if (!b) return '';
    try {
      return String(await b.invoke<string>('app_version'));
    } catch {
      return '';
    }
  }

  return {
    getInstallId,
    checkForUpdate,
    installUpdate,
    lastInstallError,
    getAppVersion,
    pendingUpdate: () => pending,
  };
}

export type UpdateService = ReturnType<typeof createUpdateService>;

// The page's one service: the banner and the settings card share its pending update.
export const updateService: UpdateService = createUpdateService();
