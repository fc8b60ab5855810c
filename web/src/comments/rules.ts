// The comments panel's texts: the connection status, the kind pill and the answer's outcome.
import type { AnchorStatus } from '../types';

export const replyIntervals = [15, 20, 30, 45, 60, 90] as const;

export const connectedOf = (a: AnchorStatus | null) => !!a && a.windowOpen && a.loggedIn;

export function statusText(a: AnchorStatus | null): string {
  if (!a || !a.windowOpen) return '未连接';
  if (!a.loggedIn) return '待登录';
  if (!a.panelFound) return '未找到评论区';
  return `已连接 · ${a.total} 条`;
}

const kinds: Record<string, string> = { like: '点赞', follow: '关注', enter: '进场', gift: '礼物', share: '分享' };

// The pill before the user's name, or the empty text when none is shown.
export function kindLabel(kind: string): string {
  if (kind === '' || kind === 'comment') return '';
  return kinds[kind] ?? kind;
}

const outcomes: Record<string, string> = { replied: '已回应', skipped: '已跳过', 'skipped-busy': '太频繁', failed: '失败' };

export const outcomeLabel = (status: string | undefined) => outcomes[status ?? ''] ?? '回应中…';
