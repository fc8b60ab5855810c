import { describe, expect, it } from 'vitest';
import type { AnchorStatus } from '../types';
import { kindLabel, outcomeLabel, statusText } from './rules';

const status = (s: Partial<AnchorStatus>): AnchorStatus => ({
  panelFound: true,
  windowOpen: true,
  loggedIn: true,
  total: 7,
  autoReply: false,
  capture: true,
  replyEverySec: 30,
  recent: [],
  ...s,
});

describe('comments panel texts', () => {
  it.each([
    ['no status', null, '未连接'],
    ['window closed', status({ windowOpen: false }), '未连接'],
    ['not logged in', status({ loggedIn: false }), '待登录'],
    ['no comment card', status({ panelFound: false }), '未找到评论区'],
    ['connected', status({}), '已连接 · 7 条'],
  ])('status: %s', (_n, s, want) => {
    expect(statusText(s)).toBe(want);
  });
  it('kinds and outcomes', () => {
    expect(['comment', '', 'like', 'gift', 'wave'].map(kindLabel)).toEqual(['', '', '点赞', '礼物', 'wave']);
    expect(['replied', 'skipped', 'skipped-busy', 'failed', undefined, 'x'].map(outcomeLabel)).toEqual([
      '已回应',
      '已跳过',
      '太频繁',
      '失败',
      '回应中…',
      '回应中…',
    ]);
  });
});
