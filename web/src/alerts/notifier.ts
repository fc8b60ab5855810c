// System notifications and the alert beep for new critical alerts, at most once per code within
// two minutes.
import type { DesktopBridge } from '../desktop/bridge';
import { desktopBridge } from '../desktop/bridge';
import { notifyEveryMs } from './derive';

export const notificationTitle = 'Tovanne Dari 直播异常';

export interface NotifyRequest {
  code: string;
  title: string;
  body: string;
}

export interface NotifierOptions {
  notify: (n: NotifyRequest) => unknown;
  sound: () => unknown;
  now?: () => number;
  minIntervalMs?: number;
}

export function makeAlertNotifier({
  notify,
  sound,
  now = Date.now,
  minIntervalMs = notifyEveryMs,
}: NotifierOptions): (n: NotifyRequest) => boolean {
  const last = new Map<string, number>();
  return (n) => {
    const t = now();
    const prev = last.get(n.code);
    if (prev !== undefined && t - prev < minIntervalMs) return false;
    last.set(n.code, t);
    try {
      const r = notify(n);
      if (r instanceof Promise) r.catch(() => {});
    } catch {
      // a refused notification does not stop the sound
    }
    try {
      const r = sound();
      if (r instanceof Promise) r.catch(() => {});
    } catch {
      // no sound
    }
    return true;
  };
}

type PermissionAnswer = 'granted' | 'denied' | 'default' | string;

async function desktopPermission(b: DesktopBridge, ask: boolean): Promise<PermissionAnswer> {
  const now = await b.invoke<PermissionAnswer>('notification_permission');
  if (now === 'granted' || !ask) return now;
  return b.invoke<PermissionAnswer>('notification_request_permission');
}

function browserNotification(): typeof Notification | undefined {
  return typeof Notification === 'undefined' ? undefined : Notification;
}

export async function sendSystemNotification(
  { code, title, body }: NotifyRequest,
  bridge: () => DesktopBridge | undefined = desktopBridge,
): Promise<void> {
  try {
    const b = bridge();
    if (b) {
      if ((await desktopPermission(b, true)) === 'granted') await b.invoke('notification_send', { title, body });
      return;
    }
    const N = browserNotification();
    if (!N) return;
    if (N.permission === 'default') await N.requestPermission();
    if (N.permission === 'granted') new N(title, { body, tag: code });
  } catch {
    // notifications are a help, never a failure
  }
}

// Asks for the permission before the first alert, when a room starts.
export async function primeNotificationPermission(
  bridge: () => DesktopBridge | undefined = desktopBridge,
): Promise<void> {
  try {
    const b = bridge();
    if (b) {
      await desktopPermission(b, true);
      return;
    }
    const N = browserNotification();
    if (N && N.permission === 'default') await N.requestPermission();
  } catch {
    // ignored
  }
}

export interface BeepContext {
  currentTime: number;
  destination: AudioNode;
  createOscillator(): OscillatorNode;
  createGain(): GainNode;
  close(): Promise<void>;
}

// Two 880 Hz tones, 0.28 s apart, each rising to 0.25 in 20 ms and fading by 180 ms.
export function playAlertBeep(
  makeContext: (() => BeepContext) | undefined = audioContextMaker(),
  later: (fn: () => void, ms: number) => void = (fn, ms) => setTimeout(fn, ms),
): void {
  if (!makeContext) return;
  const ctx = makeContext();
  for (const start of [ctx.currentTime, ctx.currentTime + 0.28]) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = 880;
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.exponentialRampToValueAtTime(0.25, start + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.18);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(start);
    osc.stop(start + 0.2);
  }
  later(() => {
    ctx.close().catch(() => {});
  }, 1000);
}

function audioContextMaker(): (() => BeepContext) | undefined {
  if (typeof window === 'undefined') return undefined;
  const w = window as unknown as { AudioContext?: new () => BeepContext; webkitAudioContext?: new () => BeepContext };
  const C = w.AudioContext ?? w.webkitAudioContext;
  return C ? () => new C() : undefined;
}

// The page's one notifier.
export const AlertNotifier = makeAlertNotifier({
  notify: (n) => sendSystemNotification(n),
  sound: () => playAlertBeep(),
});
