// The frame's rules without React: the live pill's text, dot and link, the credit pill, and
// which rail entry is lit.
import type { IconName } from '../kit/Icon';
import { isLiveState } from '../live/fold';

// problem: why the local server cannot be started, when the desktop program says so; resuming:
// the broadcast that died with the server is being brought back.
export function livePillLabel(s: {state: string; connected: boolean; disconnectedSince: number; problem?: string; resuming?: boolean}):
    string {
  if (s.connected) {
    if (isLiveState(s.state)) return '直播中';
    if (s.state === 'stopping') return '停止中';
    return s.resuming ? '正在自动复播…' : '未开播';
  }
  if (s.problem) return s.problem;
  return s.disconnectedSince === 0 ? '连接中…' : '未连接';
}

export function livePillTarget(state: string, roomId: string | undefined): string {
  return isLiveState(state) && roomId ? `/rooms/${encodeURIComponent(roomId)}/live` : '/rooms';
}

export function creditPillText(quota: number): string {
  return '积分 ' + quota.toLocaleString('zh-CN');
}

export interface RailEntry {
  to: string;
  label: string;
  icon: IconName;
}

export const railEntries: RailEntry[] = [
  { to: '/', label: '首页', icon: 'home' },
  { to: '/hosts', label: '虚拟主播', icon: 'host' },
  { to: '/voices', label: '声音克隆', icon: 'mic' },
  { to: '/products', label: '商品管理', icon: 'bag' },
  { to: '/materials', label: '素材空间', icon: 'folder' },
  { to: '/rooms', label: '直播间', icon: 'live' },
];

// "/" only on itself; every other entry on its path and below.
export function railActive(to: string, path: string): boolean {
  if (to === '/') return path === '/';
  return path === to || path.startsWith(to + '/');
}
