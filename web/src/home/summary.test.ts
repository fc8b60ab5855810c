import { describe, expect, it } from 'vitest';
import type { AudioSetup, Dashboard, Status } from '../types';
import { broadcast, session, summary } from '../testing/records';
import {
  accountRow,
  audioRow,
  barHeights,
  broadcastLengthText,
  buyinRow,
  dashboardHasData,
  failedReadsText,
  hoursMinutes,
  recentAction,
  todayBroadcastsText,
} from './summary';

const empty: Dashboard = {
  today: { durationSec: 0, sessions: 0, sentences: 0, broadcasts: 0, resumes: 0, broadcastSec: 0 },
  last7: Array.from({ length: 7 }, (_, i) => ({ date: `12-0${i + 1}`, hours: 0, broadcastHours: 0 })),
  recent: [],
};

describe('the home figures', () => {
  it.each([
    [[0, 0, 0, 0, 0, 0, 0], [2, 2, 2, 2, 2, 2, 2]],
    [[0, 0, 0.5, 0, 0, 0, 0], [2, 2, 75, 2, 2, 2, 2]],
    [[3, 1.5, 0, 0, 0, 0, 0.001], [150, 75, 2, 2, 2, 2, 2]],
    [[Number.NaN, -1, 2, 0, 0, 0, 0], [2, 2, 150, 2, 2, 2, 2]],
  ])('bars of %j', (hours, heights) => {
    expect(barHeights(hours)).toEqual(heights);
  });

  it.each([
    [0, '0 时 0 分'],
    [3_725, '1 时 2 分'],
    [Number.NaN, '0 时 0 分'],
  ])('%d s reads %s', (sec, text) => {
    expect(hoursMinutes(sec)).toBe(text);
  });

  it('counts an empty server as no data', () => {
    expect(dashboardHasData(null)).toBe(false);
    expect(dashboardHasData(empty)).toBe(false);
    expect(dashboardHasData({ ...empty, recent: [summary({})] })).toBe(false);
    expect(dashboardHasData({ ...empty, recent: [summary({ lastSession: session({}), lastBroadcast: broadcast({}) })] })).toBe(true);
    expect(dashboardHasData({ ...empty, last7: [{ date: 'x', hours: 0.1, broadcastHours: 0.1 }] })).toBe(true);
    expect(dashboardHasData({ ...empty, today: { ...empty.today, broadcasts: 1 } })).toBe(true);
  });

  // A broadcast lasts from its first start to its last end, as the server counts it; while live,
  // to now.
  it.each([
    [broadcast({ startedAt: 1_000, endedAt: 0, status: 'live', durationMs: 0 }), 1_000 + 3_660_000, '1 时 1 分'],
    [broadcast({ startedAt: 1_000, endedAt: 0, status: 'failed', durationMs: 0 }), 1_000 + 3_660_000, '0 时 0 分'],
    [broadcast({ startedAt: 1_000, endedAt: 1_000 + 13 * 60_000, resumes: 2, durationMs: 13 * 60_000 }), 0, '0 时 13 分'],
    [broadcast({ durationMs: -5 }), 0, '0 时 0 分'],
    [null, 0, '—'],
  ])('a broadcast %o lasts %s', (b, now, text) => {
    expect(broadcastLengthText(b, now)).toBe(text);
  });

  it.each([
    [{ broadcasts: 1, resumes: 2 }, { value: '1 场', note: '自动复播 2 次' }],
    [{ broadcasts: 3, resumes: 0 }, { value: '3 场', note: '' }],
  ])('today\'s broadcasts %o read %o', (t, want) => {
    expect(todayBroadcastsText({ ...empty.today, sessions: 9, ...t })).toEqual(want);
  });

  it.each([
    [summary({ id: 'a b', displayStatus: 'live' }), '进入中控台', '/rooms/a%20b/live'],
    [summary({ displayStatus: 'draft', productCount: 0 }), '继续编辑', '/rooms/r/edit/products'],
    [summary({ displayStatus: 'draft', productCount: 1, lineCount: 3 }), '继续编辑', '/rooms/r/edit/host'],
    [summary({ displayStatus: 'ready' }), '开播', '/rooms/r/start'],
    [summary({ displayStatus: 'ended', lastSession: session({}), lastBroadcast: broadcast({}) }), '复播', '/rooms/r/start'],
    [summary({ displayStatus: 'failed', lastSession: session({ status: 'failed' }), lastBroadcast: broadcast({ status: 'failed' }) }), '复播', '/rooms/r/start'],
  ])('recent room action %#', (r, label, to) => {
    expect(recentAction(r)).toMatchObject({ label, to });
  });

  it.each([
    [null, '未打开', false],
    [{ loggedIn: false, windowOpen: false, products: 0 }, '未打开', false],
    [{ loggedIn: false, windowOpen: true, products: 0 }, '待登录', false],
    [{ loggedIn: true, windowOpen: true, products: 12 }, '已登录 · 选品车 12 个', true],
  ])('Buyin %o reads %s', (b, value, fine) => {
    const row = buyinRow(b);
    expect([row.value, row.fine, row.action?.label]).toEqual([value, fine, fine ? undefined : '去登录']);
  });

  const status = (over: Partial<Status>): Status => ({ required: true, logged_in: false, oem: 'live', phone: '', ...over });
  it.each([
    [null, '读取失败', false], // no server has said: no sign-in state
    [status({}), '未登录', false],
    [status({ logged_in: true, phone: '13800138000' }), '已登录 13800138000', true],
  ])('account %o reads %s', (st, value, fine) => {
    expect(accountRow(st)).toMatchObject({ value, fine });
  });

  const dev = (id: string) => ({ id, name: `名${id}`, default: false, kind: 'virtual' as const });
  const setup = (s: Partial<AudioSetup>): AudioSetup => ({
    platform: 'darwin', virtualDevices: [], wiredDevices: [], currentDeviceId: '', currentDeviceKind: '', ok: false, micPermission: 'granted', ...s,
  });
  it.each([
    [null, '未安装', '去接入'],
    [setup({}), '未安装', '去接入'],
    [setup({ virtualDevices: [dev('a')], currentDeviceId: 'x' }), '未设为输出', '去接入'],
    [setup({ virtualDevices: [dev('a')], currentDeviceId: 'a', ok: true }), '名a', '设置'],
  ])('audio %# reads %s', (a, value, action) => {
    const row = audioRow(a);
    expect([row.value, row.action?.label]).toEqual([value, action]);
  });

  it.each([
    [['今日数据'], '今日数据读取失败:数据库正忙'],
    [['今日数据', '主播列表'], '今日数据和主播列表读取失败:数据库正忙'],
    [['今日数据', '巨量百应状态', '虚拟声卡状态', '主播列表'], '今日数据、巨量百应状态、虚拟声卡状态和主播列表读取失败:数据库正忙'],
  ])('failed reads %j', (names, text) => {
    expect(failedReadsText(names, '数据库正忙')).toBe(text);
  });
});
