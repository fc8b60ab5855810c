// The materials page's rules: the usage bar's share and colour, the usage line and the texts of
// an upload row.
import { DriveSourceApps, formatBytes } from '../drive';
import type { Quota } from '../types';

export const pageSize = 40;
export const searchDelayMs = 250;
export const thumbnailLimitBytes = 5_242_880;
export const accentFromPercent = 90;

// The filled share in percent: 0 for a quota of 0 (or anything not a number), at most 100.
export function usagePercent(used: number, quota: number): number {
  if (!(quota > 0) || !Number.isFinite(used) || !Number.isFinite(quota)) return 0;
  return Math.min(100, Math.max(0, (used / quota) * 100));
}

export function usageLine(q: Quota): string {
  const parts = DriveSourceApps.map((a) => `${a.label} ${formatBytes(q.usage_by_app?.[a.id] ?? 0)}`);
  for (const g of q.grants ?? []) parts.push(`扩容 ${formatBytes(g.bytes)},${g.expires_at.slice(0, 10)} 到期`);
  return parts.join(' · ');
}

export interface UploadRow {
  key: string;
  name: string;
  percent: number;
  error: string;
  quota: boolean;
}

export function uploadRowText(r: UploadRow): string {
  if (r.error) return `${r.name}:${r.error}`;
  if (r.percent >= 100) return `${r.name} 正在存入云盘…`;
  return `${r.name} 上传中 ${r.percent}%`;
}

export const uploadKey = (name: string, now: number, random: number) => `${name}-${now}-${random}`;
