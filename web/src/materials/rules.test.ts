import { describe, expect, it } from 'vitest';
import type { Quota } from '../types';
import { uploadRowText, usageLine, usagePercent } from './rules';

const GB = 1024 ** 3;

describe('materials rules', () => {
  it.each([
    [9.5 * GB, 10 * GB, 95],
    [8.9 * GB, 10 * GB, 89],
    [5, 0, 0],
    [0, 0, 0],
    [20 * GB, 10 * GB, 100],
    [Number.NaN, 10, 0],
  ])('%d of %d fills %d %%', (used, quota, want) => {
    expect(Math.round(usagePercent(used, quota))).toBe(want);
  });

  it('lists every source app and each grant, missing lists as empty', () => {
    const q = { used_bytes: 0, usage_by_app: { live: 2048 }, quota_bytes: 0, base_bytes: 0, extra_bytes: 0, plans: null, grants: [{ bytes: 50 * GB, starts_at: '', expires_at: '2027-03-15T00:00:00Z' }] } as Quota;
    expect(usageLine(q)).toBe('Tovanne Dari 直播 2.0 KB · Zado 0 B · 创作工作台 0 B · 网页版 0 B · 扩容 50.0 GB,2027-03-15 到期');
  });

  it.each([
    [{ percent: 40, error: '' }, 'a.png 上传中 40%'],
    [{ percent: 100, error: '' }, 'a.png 正在存入云盘…'],
    [{ percent: 30, error: '空间不足' }, 'a.png:空间不足'],
  ])('row %j reads %s', (r, want) => {
    expect(uploadRowText({ key: 'k', name: 'a.png', quota: false, ...r })).toBe(want);
  });
});
