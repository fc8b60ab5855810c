// The audio setup's pure parts: the stored way of streaming, the device choice, and the
// one-click install of the virtual audio device with its waits injected.
import { desktopBridge, errorText } from '../desktop/bridge';
import type { AudioSetup, Device } from '../types';

export type OutputMode = 'pc' | 'phone';
export const modeKey = 'quillon.audioSetupMode';
export const needsDesktopText = '请在桌面客户端中使用此功能';

export function readMode(storage: () => Storage | undefined = () => window.localStorage): OutputMode {
  try {
    return storage()?.getItem(modeKey) === 'phone' ? 'phone' : 'pc';
  } catch {
    return 'pc';
  }
}

export function writeMode(mode: OutputMode, storage: () => Storage | undefined = () => window.localStorage): void {
  try {
    storage()?.setItem(modeKey, mode);
  } catch {
    // A full or blocked storage only forgets the choice.
  }
}

export function devicesOf(setup: AudioSetup | null, mode: OutputMode): Device[] {
  if (!setup) return [];
  return (mode === 'pc' ? setup.virtualDevices : setup.wiredDevices) ?? [];
}

export function chooseDevice(selected: string, setup: AudioSetup, devices: Device[]): string {
  if (devices.some((d) => d.id === selected)) return selected;
  if (devices.some((d) => d.id === setup.currentDeviceId)) return setup.currentDeviceId;
  return devices[0]?.id ?? '';
}

export async function invokeDesktop<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const b = desktopBridge();
  if (!b) throw new Error(needsDesktopText);
  try {
    return await b.invoke<T>(name, args);
  } catch (err) {
    throw new Error(errorText(err));
  }
}

export const installVirtualCable = () => invokeDesktop<boolean>('install_virtual_cable');

export const installTexts = {
  opened: '安装程序已打开，按提示完成（需要输入 Mac 密码）；关闭安装程序后这里会自动重新检测。',
  notDone: '安装没有完成（已取消或失败），可以重试，或按下面的手动方式安装。',
  waiting: '驱动已安装，正在等待系统识别…',
  restart: '驱动已安装但系统还没识别到：请重启 Tovanne Dari；仍然没有的话重启一次电脑，再点「重新检测」。',
};

export const installPolls = 5;
export const installPollMs = 1500;

export interface InstallDeps {
  install: () => Promise<boolean>;
  audioSetup: () => Promise<AudioSetup>;
  wait: (ms: number) => Promise<void>;
  // Each step's outcome: a message to show ("" clears it), or an error.
  message: (text: string) => void;
  error: (text: string) => void;
  // Called when the device has appeared: the page detects again.
  found: () => void;
  // False once the page has closed: nothing more is shown.
  alive: () => boolean;
}

export async function runInstall(d: InstallDeps): Promise<void> {
  d.message(installTexts.opened);
  let ok: boolean;
  try {
    ok = (await d.install()) === true;
  } catch (err) {
    if (!d.alive()) return;
    d.message('');
    d.error(errorText(err));
    return;
  }
  if (!d.alive()) return;
  if (!ok) {
    d.message(installTexts.notDone);
    return;
  }
  d.message(installTexts.waiting);
  for (let i = 0; i < installPolls; i++) {
    await d.wait(installPollMs);
    if (!d.alive()) return;
    const answer = await d.audioSetup().catch(() => null);
    if (!d.alive()) return;
    if (answer && (answer.virtualDevices ?? []).length > 0) {
      d.found();
      d.message('');
      return;
    }
  }
  d.message(installTexts.restart);
}
