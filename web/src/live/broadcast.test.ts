import { describe, expect, it } from 'vitest';
import { idle } from '../testing/liveStore';
import { session } from '../testing/records';
import { afterSnapshot, endOfRemembered, type Broadcast, type RememberedEnd } from './broadcast';

const s1: Broadcast = { roomId: 'r1', sessionId: 's1' };

describe('afterSnapshot', () => {
  it.each<[string, Broadcast | null, Parameters<typeof afterSnapshot>[1], ReturnType<typeof afterSnapshot>]>([
    ['a broadcast running, none remembered: remembered', null, idle({ state: 'running', roomId: 'r1', sessionId: 's1' }), { remember: s1 }],
    ['the remembered one running on', s1, idle({ state: 'running', roomId: 'r1', sessionId: 's1' }), {}],
    ['another one running: remembered instead', s1, idle({ state: 'running', roomId: 'r1', sessionId: 's2' }), { remember: { roomId: 'r1', sessionId: 's2' } }],
    ['running without its session', null, idle({ state: 'running', roomId: 'r1' }), {}],
    ['a start still preparing', null, idle({ state: 'preparing', roomId: 'r1', sessionId: 's1' }), {}],
    ['stopping', s1, idle({ state: 'stopping', roomId: 'r1', sessionId: 's1' }), {}],
    ['idle, one remembered: checked', s1, idle(), { check: s1 }],
    ['idle, none remembered', null, idle(), {}],
  ])('%s', (_name, was, now, want) => {
    expect(afterSnapshot(was, now)).toEqual(want);
  });
});

describe('endOfRemembered', () => {
  const heard = [{ message: '语音合成失败' }];
  it.each<[string, Broadcast | null, unknown, RememberedEnd]>([
    ['failed with its cause', s1, [session({ id: 's1', status: 'failed', failReason: '程序异常退出' })], { do: 'announce', errors: [{ message: '程序异常退出' }] }],
    ['failed without a cause: worded by the errors heard', s1, [session({ id: 's1', status: 'failed' })], { do: 'announce', errors: heard }],
    ['ended by a stop', s1, [session({ id: 's1', status: 'ended' })], { do: 'forget' }],
    ['not among the sessions', s1, [session({ id: 'other', status: 'failed' })], { do: 'forget' }],
    ['still recorded live', s1, [session({ id: 's1', status: 'live' })], { do: 'keep' }],
    ['no longer the one remembered', { roomId: 'r1', sessionId: 's2' }, [session({ id: 's1', status: 'failed' })], { do: 'keep' }],
    ['forgotten meanwhile', null, [session({ id: 's1', status: 'failed' })], { do: 'keep' }],
    ['an answer that is no list', s1, { sessions: [] }, { do: 'keep' }],
  ])('%s', (_name, remembered, sessions, want) => {
    expect(endOfRemembered(remembered, s1, sessions, heard)).toEqual(want);
  });
});
