import { describe, expect, it } from 'vitest';
import type { AnchorStatus, LiveComment } from '../types';
import { beatFollow, changedFields, commentKey, endedWhileAway, foldStatus, markReplied, readVerdict, sameAnchor, type ReadVerdict } from './storeFold';

const T = 1_700_000_000_000;

describe('foldStatus', () => {
  it.each([
    ['opened after running', { state: 'running', disconnectedSince: 5 }, true, { connected: true, disconnectedSince: 0, lastSpokenAt: T }, { refreshCurrent: true, wasRunning: true }],
    ['opened while idle', { state: 'idle', disconnectedSince: 0 }, true, { connected: true, disconnectedSince: 0, lastSpokenAt: T }, { refreshCurrent: true, wasRunning: false }],
    ['opened while preparing', { state: 'preparing', disconnectedSince: 5 }, true, { connected: true, disconnectedSince: 0, lastSpokenAt: T }, { refreshCurrent: true, wasRunning: false }],
    ['closed: the time of the loss', { state: 'running', disconnectedSince: 0 }, false, { connected: false, disconnectedSince: T }, { refreshCurrent: false, wasRunning: false }],
    ['closed again: the first loss kept', { state: 'running', disconnectedSince: 5 }, false, { connected: false, disconnectedSince: 5 }, { refreshCurrent: false, wasRunning: false }],
  ] as const)('%s', (_name, prev, open, fields, follow) => {
    expect(foldStatus(prev, open, T)).toEqual({ fields, follow });
  });
});

describe('endedWhileAway', () => {
  it.each([
    [true, true, 'idle', true],
    [true, false, 'idle', false], // the socket went away again: the next opening tells
    [true, true, 'running', false],
    [true, true, 'stopping', false],
    [false, true, 'idle', false],
  ])('was running %s, connected %s, now %s: %s', (wasRunning, connected, state, ended) => {
    expect(endedWhileAway(wasRunning, { connected, state })).toBe(ended);
  });
});

describe('readVerdict', () => {
  const answer = { state: 'running' };
  it.each<[string, Parameters<typeof readVerdict>[0], ReadVerdict]>([
    ['the newest read, nothing told meanwhile', { n: 2, requests: 2, applied: 1, toldAsked: 3, toldNow: 3, answer }, 'apply'],
    ['an older read answered after a newer one was applied', { n: 1, requests: 2, applied: 2, toldAsked: 3, toldNow: 3, answer }, 'drop'],
    ['an older read, not yet overtaken', { n: 1, requests: 2, applied: 0, toldAsked: 3, toldNow: 3, answer }, 'apply'],
    ['a change of state told meanwhile, a later read under way', { n: 1, requests: 2, applied: 0, toldAsked: 3, toldNow: 4, answer }, 'newest'],
    ['a change of state told meanwhile, no later read', { n: 2, requests: 2, applied: 0, toldAsked: 3, toldNow: 4, answer }, 'drop'],
    ['no answer', { n: 2, requests: 2, applied: 1, toldAsked: 3, toldNow: 3, answer: null }, 'drop'],
    ['an answer that is no object', { n: 2, requests: 2, applied: 1, toldAsked: 3, toldNow: 3, answer: 'running' }, 'drop'],
  ])('%s', (_name, read, verdict) => {
    expect(readVerdict(read)).toBe(verdict);
  });
});

describe('beatFollow', () => {
  it.each([
    ['running, connected, the comment source read long ago', 'running', true, T - 10_000, { onAir: true, refreshAnchor: true }],
    ['preparing, connected', 'preparing', true, 0, { onAir: true, refreshAnchor: true }],
    ['running, the comment source read 5 s ago', 'running', true, T - 5_000, { onAir: true, refreshAnchor: false }],
    ['running, the clock set back', 'running', true, T + 10_000, { onAir: true, refreshAnchor: true }],
    ['running, the socket away', 'running', false, 0, { onAir: false, refreshAnchor: false }],
    ['stopping', 'stopping', true, 0, { onAir: false, refreshAnchor: false }],
    ['idle', 'idle', true, 0, { onAir: false, refreshAnchor: false }],
  ] as const)('%s', (_name, state, connected, anchorReadAt, follow) => {
    expect(beatFollow({ state, connected }, T, anchorReadAt)).toEqual(follow);
  });
});

describe('markReplied', () => {
  const c = (user: string, replied = false): LiveComment => ({ kind: 'comment', user, text: '多少钱', at: '2026-12-15T10:00:00Z', replied });
  const status = (recent: LiveComment[] | null): AnchorStatus => ({
    panelFound: true,
    windowOpen: true,
    loggedIn: true,
    total: 1,
    autoReply: true,
    capture: true,
    replyEverySec: 30,
    recent,
  });

  it.each<[string, LiveComment[] | null, string[], boolean[] | undefined, string[]]>([
    ['nothing answered here: the status as it is', [c('a'), c('b')], [], [false, false], []],
    ['an answered comment marked', [c('a'), c('b')], ['b'], [false, true], ['b']],
    ['one the source marks itself: kept as it is', [c('a', true)], ['a'], [true], ['a']],
    ['one gone from the list: forgotten', [c('a')], ['a', 'gone'], [true], ['a']],
    ['no list', null, ['a'], undefined, ['a']],
  ])('%s', (_name, recent, answered, marks, kept) => {
    const s = status(recent);
    const replied = new Set(answered.map((u) => commentKey(c(u))));
    const out = markReplied(s, replied);
    expect(out.status.recent?.map((x) => x.replied)).toEqual(marks);
    expect([...out.replied]).toEqual(kept.map((u) => commentKey(c(u))));
    if (answered.length === 0 || recent === null) expect(out.status).toBe(s);
    expect(s.recent?.map((x) => x.replied)).toEqual(recent?.map((x) => x.replied));
  });
});

describe('sameAnchor', () => {
  const a: AnchorStatus = { panelFound: true, windowOpen: true, loggedIn: true, total: 1, autoReply: true, capture: true, replyEverySec: 30, recent: null };
  it.each([
    ['nothing held yet', null, a, false],
    ['the same read again', { ...a }, a, true],
    ['another count', { ...a, total: 2 }, a, false],
  ] as [string, AnchorStatus | null, AnchorStatus, boolean][])('%s', (_name, was, next, same) => {
    expect(sameAnchor(was, next)).toBe(same);
  });
});

describe('changedFields', () => {
  const log = ['a'];
  it.each<[string, Record<string, unknown>, Record<string, unknown> | null]>([
    ['nothing changed', { state: 'running', log }, null],
    ['one field of two', { state: 'idle', log }, { state: 'idle' }],
    ['a new list equal in content is a change', { log: ['a'] }, { log: ['a'] }],
  ])('%s', (_name, next, diff) => {
    expect(changedFields<Record<string, unknown>>({ state: 'running', log, queueSize: 1 }, next)).toEqual(diff);
  });
});
