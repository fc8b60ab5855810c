// The alerts of a live broadcast, derived from the live store's fields: the server's health,
// speech that has stopped, a lost connection to the local server, a comment source that is not
// working, unacknowledged errors and a low credit balance. Outside a broadcast there are none.
import type { AnchorStatus, Health } from '../types';

export type AlertLevel = 'warn' | 'critical';

export interface Alert {
  level: AlertLevel;
  code: string;
  message: string;
  since?: number;
  count?: number;
  // An event of its own (an unexpected end: its session): listed once, never merged with another.
  key?: string;
}

export const stallWarnMs = 60_000;
export const stallCriticalMs = 180_000;
export const disconnectCriticalMs = 10_000;
export const lowCreditBelow = 2000;
export const notifyEveryMs = 120_000;
export const mergeWithinMs = 120_000;
export const recentListLength = 30;
export const alertClockMs = 5_000;

export const levelLook = {
  ok: { colour: '#1a7f37', label: '正常' },
  warn: { colour: '#b45309', label: '需要留意' },
  critical: { colour: 'var(--qn-danger)', label: '直播异常' },
} as const;

export const healthCodeText: Record<string, string> = {
  tts_failing: '语音合成连续失败',
  audio_device_lost: '声音输出设备已断开',
  audio_unavailable: '音频系统没有启动,直播间没有声音',
  stalled: '播报已停滞',
  voice_fallback: '主播音色不可用,已改用默认音色',
  panic: '直播循环异常退出',
  output_not_captured: '声音输出不是虚拟声卡或有线输出,直播间可能听不到主播',
};

export type CommentSourceState = 'unknown' | 'off' | 'closed' | 'login' | 'panel' | 'ok';

export function commentSourceState(anchor: AnchorStatus | null | undefined): CommentSourceState {
  if (!anchor) return 'unknown';
  if (!anchor.capture) return 'off';
  if (!anchor.windowOpen) return 'closed';
  if (!anchor.loggedIn) return 'login';
  if (!anchor.panelFound) return 'panel';
  return 'ok';
}

export const commentSourceText: Partial<Record<CommentSourceState, string>> = {
  closed: '评论源未连接:抖音中控台窗口没有打开(不需要评论互动可关闭「评论抓取」)',
  login: '评论源未连接:抖音中控台还没有登录',
  panel: '评论源异常:中控台窗口里没找到「互动评论」,请切到「直播大屏」页并保持可见',
};

export function isLive(state: string): boolean {
  return state === 'running' || state === 'preparing';
}

export interface AlertInput {
  connected: boolean;
  disconnectedSince: number;
  state: string;
  paused: boolean;
  health: Health | null;
  lastSpokenAt: number;
  errors: { at: number; message: string }[];
  errorsAckAt: number;
  commentSource: CommentSourceState;
  now: number;
  balance?: number;
}

// What the alerts are derived from, as the live store holds it.
export interface AlertReading {
  connected: boolean;
  disconnectedSince: number;
  state: string;
  current: { paused?: boolean } | null;
  health: Health | null;
  lastSpokenAt: number;
  errors: { at: number; message: string }[];
  errorsAckAt: number;
  anchor: AnchorStatus | null;
}

// The one reading of the live store the alerts are derived from, at now, with the balance.
export function alertInput(live: AlertReading, now: number, balance: number | undefined): AlertInput {
  return {
    connected: live.connected,
    disconnectedSince: live.disconnectedSince,
    state: live.state,
    paused: live.current?.paused === true,
    health: live.health,
    lastSpokenAt: live.lastSpokenAt,
    errors: live.errors,
    errorsAckAt: live.errorsAckAt,
    commentSource: commentSourceState(live.anchor),
    now,
    balance,
  };
}

const grouped = (n: number) => n.toLocaleString('zh-CN');

// The health's alert, as listed: its code (or "health"), its message (or its code's text, or
// the general text).
export function healthAlert(health: Health): Alert {
  return {
    level: health.level === 'critical' ? 'critical' : 'warn',
    code: health.code || 'health',
    message: health.message || healthCodeText[health.code] || '直播出现异常',
    ...(health.since ? { since: health.since } : {}),
  };
}

export function deriveAlerts(input: AlertInput): Alert[] {
  const { now, health } = input;
  if (!isLive(input.state)) return [];
  const out: Alert[] = [];
  if (input.connected) {
    if (health && health.level !== 'ok') out.push(healthAlert(health));
    const silentMs = input.lastSpokenAt ? now - input.lastSpokenAt : 0;
    if (input.state === 'running' && !input.paused && silentMs >= stallWarnMs && health?.code !== 'stalled') {
      out.push({
        level: silentMs >= stallCriticalMs && health?.level !== 'critical' ? 'critical' : 'warn',
        code: 'stalled_local',
        message: '已超过 ' + Math.floor(silentMs / 1000) + ' 秒没有播报',
        since: input.lastSpokenAt,
      });
    }
    const source = commentSourceText[input.commentSource];
    if (source) out.push({ level: 'warn', code: 'comment_source', message: source });
  } else {
    const start = input.disconnectedSince || now;
    const seconds = Math.max(0, Math.floor((now - start) / 1000));
    if (now - start >= disconnectCriticalMs) {
      out.push({
        level: 'critical',
        code: 'ws_disconnected',
        message: '与本地服务断开已 ' + seconds + ' 秒,直播状态未知',
        since: start,
      });
    } else {
      out.push({ level: 'warn', code: 'ws_reconnecting', message: '与本地服务的连接中断,正在重连…', since: start });
    }
  }
  const unacked = input.errors.filter((e) => e.at > input.errorsAckAt);
  if (unacked.length > 0) {
    const newest = unacked[unacked.length - 1];
    out.push({
      level: 'warn',
      code: 'errors',
      message: '最近错误:' + newest.message,
      since: newest.at,
      count: unacked.length,
    });
  }
  if (input.balance !== undefined && input.balance < lowCreditBelow) {
    out.push({
      level: 'warn',
      code: 'low_credit',
      message:
        '积分余额不足 ' + grouped(lowCreditBelow) + '(当前 ' + grouped(input.balance) + '),用完后将无法合成语音',
    });
  }
  return [...out.filter((a) => a.level === 'critical'), ...out.filter((a) => a.level !== 'critical')];
}

// Whether two lists hold the same alerts, field by field and in the same order.
export function sameAlerts(a: readonly Alert[], b: readonly Alert[]): boolean {
  return (
    a.length === b.length &&
    a.every((x, i) => {
      const y = b[i]!;
      return x.level === y.level && x.code === y.code && x.message === y.message && x.since === y.since && x.count === y.count;
    })
  );
}

export function alertsLevel(alerts: Alert[]): 'ok' | 'warn' | 'critical' {
  if (alerts.some((a) => a.level === 'critical')) return 'critical';
  return alerts.length > 0 ? 'warn' : 'ok';
}
