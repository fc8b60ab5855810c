// What the go-live page shows and allows, worked out from what it has read: the chosen
// devices, the check list with its fix-it links, the warnings to confirm, whether a start is
// allowed, and the time texts of the auto-stop. Pure: the page only renders these.
import type { AudioSetup, Device, LiveSession, PreflightCheck, PreflightResult, StartRoomRequest } from '../types';

export type Output = 'pc' | 'phone';

export const maxHourChoices = ['1', '2', '3', '4', '6', '8', '12'] as const;

export const checkLabels: Record<string, string> = {
  login: '账号登录',
  credits: '积分余额',
  products: '商品',
  scripts: '话术',
  host: '主播',
  device: '输出设备',
  tts: '语音合成',
  comments: '评论接入',
  companion: '直播伴侣麦克风',
  preflight: '开播检查',
};

export const checkLabel = (code: string) => checkLabels[code] ?? code;

export interface FixLink {
  to: string;
  text: string;
}

export function fixLink(code: string, roomId: string): FixLink | undefined {
  const step = (s: string) => `/rooms/${encodeURIComponent(roomId)}/edit/${s}`;
  switch (code) {
    case 'products':
      return { to: step('products'), text: '去选商品' };
    case 'scripts':
      return { to: step('scripts'), text: '去生成话术' };
    case 'host':
      return { to: step('host'), text: '去选主播' };
    case 'device':
      return { to: '/rooms/setup', text: '接入向导' };
    default:
      return undefined;
  }
}

export interface CheckItem extends PreflightCheck {
  link?: FixLink;
}

export const companionWarning = '还没有确认直播伴侣的麦克风已选成虚拟声卡,选错了直播间会没有声音';

// The devices the page chooses before the user does.
export interface DeviceDefaults {
  output: Output;
  pcDeviceId: string;
  phoneDeviceId: string;
}

export function deviceDefaults(
  devices: readonly Device[],
  setup: AudioSetup | null,
  lastSession: Pick<LiveSession, 'output' | 'deviceId'> | null | undefined,
): DeviceDefaults {
  const virtual = setup?.virtualDevices ?? [];
  let pc = (virtual.find((d) => d.id === setup?.currentDeviceId) ?? virtual[0])?.id ?? '';
  const notVirtual = devices.filter((d) => d.kind !== 'virtual');
  let phone =
    (devices.find((d) => d.kind === 'wired') ?? notVirtual.find((d) => d.default) ?? notVirtual[0] ?? devices[0])?.id ?? '';
  let output: Output = 'pc';
  const last = lastSession?.deviceId ?? '';
  if (last !== '') {
    if (lastSession?.output === 'phone' && devices.some((d) => d.id === last)) {
      phone = last;
      output = 'phone';
    } else if (lastSession?.output !== 'phone' && virtual.some((d) => d.id === last)) {
      pc = last;
    }
  }
  return { output, pcDeviceId: pc, phoneDeviceId: phone };
}

export interface ListInput {
  roomId: string;
  result: PreflightResult | null;
  preflightError: string;
  output: Output;
  selectedDeviceId: string;
  companionConfirmed: boolean;
}

// The check list as shown, in the server's order with the page's own items added.
export function displayList(i: ListInput): CheckItem[] {
  const list: CheckItem[] = (i.result?.checks ?? []).map((c) => {
    const link = c.level !== 'ok' ? fixLink(c.code, i.roomId) : undefined;
    return link ? { ...c, link } : { ...c };
  });
  if (i.preflightError !== '') {
    list.push({ code: 'preflight', level: 'fail', message: `开播检查没有完成:${i.preflightError}` });
  }
  if (i.result && i.selectedDeviceId === '' && !list.some((c) => c.code === 'device' && c.level === 'fail')) {
    const none: CheckItem = {
      code: 'device',
      level: 'fail',
      message: '还没有选择输出设备',
      link: { to: '/rooms/setup', text: '接入向导' },
    };
    const at = list.findIndex((c) => c.code === 'device');
    if (at >= 0) list[at] = none;
    else list.push(none);
  }
  if (i.result && i.output === 'pc' && i.selectedDeviceId !== '' && !i.companionConfirmed) {
    list.push({ code: 'companion', level: 'warn', message: companionWarning });
  }
  return list;
}

export const failingItems = (list: readonly CheckItem[]) => list.filter((c) => c.level === 'fail');

export interface StartInput {
  roomLoaded: boolean;
  defaultsApplied: boolean;
  anyLive: boolean;
  starting: boolean;
  checking: boolean;
  list: readonly CheckItem[];
}

export function canStart(s: StartInput): boolean {
  return (
    s.roomLoaded &&
    s.defaultsApplied &&
    !s.anyLive &&
    !s.starting &&
    !s.checking &&
    s.list.length > 0 &&
    failingItems(s.list).length === 0
  );
}

// The warnings the user confirms before a start: a comments warning never asks.
export function warningsToConfirm(checks: readonly PreflightCheck[], output: Output, companionConfirmed: boolean): PreflightCheck[] {
  const out = checks.filter((c) => c.level === 'warn' && c.code !== 'comments');
  if (output === 'pc' && !companionConfirmed) out.push({ code: 'companion', level: 'warn', message: companionWarning });
  return out;
}

// The start body: the voice only when one is chosen, maxHours only when above 0.
export function startBody(output: Output, deviceId: string, voice: string, hours: number): StartRoomRequest {
  return {
    output,
    deviceId,
    ...(voice !== '' ? { voice } : {}),
    ...(hours > 0 ? { maxHours: hours } : {}),
  };
}

// Why a test sentence did not play.
export function testFailureText(checks: readonly PreflightCheck[]): string {
  const c =
    checks.find((x) => x.level === 'fail' && (x.code === 'tts' || x.code === 'device')) ?? checks.find((x) => x.code === 'tts');
  return `试播没有播出:${c?.message || '原因未知,请重新检查'}`;
}

export const testSentence = '大家好,现在是几点几分几秒,这是开播前的试播。';

const two = (n: number) => String(n).padStart(2, '0');
const midnight = (t: number) => {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};

// A moment t as seen at moment n: "今天 HH:MM", "明天 HH:MM" or "MM-DD HH:MM", local time.
export function timeText(t: number, n: number): string {
  const d = new Date(t);
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const days = Math.round((midnight(t) - midnight(n)) / 86_400_000);
  if (days === 0) return `今天 ${clock}`;
  if (days === 1) return `明天 ${clock}`;
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${clock}`;
}

export function stopHint(hours: number, now: number): string {
  if (hours <= 0) return '不限时:一直播到你手动关闭直播。';
  return `预计${timeText(now + hours * 3_600_000, now)} 自动下播(从开始播报起算),关掉本页面也会按时停。`;
}

export function autoStopText(autoStopAt: number, now: number): string {
  if (autoStopAt > 0) return `本场将在${timeText(autoStopAt, now)} 自动下播。`;
  return '本场没有设置最长直播时长,需要手动关闭直播。';
}
