import { describe, expect, it } from 'vitest';
import { seenKey, seenSessionsKept, sessionSeen, shownFailReason, withSession } from './broadcast';

describe('what the tab saw', () => {
  it.each([
    ['closed by the next start, seen running here: the local server went away', { id: 's1', failReason: '程序异常退出' }, ['s0', 's1'], '本地服务意外退出'],
    ['closed by the next start, not seen here (the whole program ended)', { id: 's1', failReason: '程序异常退出' }, ['s0'], '程序异常退出'],
    ['another reason, seen here', { id: 's1', failReason: '声音输出设备已断开' }, ['s1'], '声音输出设备已断开'],
    ['no reason', { id: 's1', failReason: '' }, ['s1'], ''],
  ])('the outcome of a failed session %s', (_name, session, seen, want) => {
    expect(shownFailReason(session, seen)).toBe(want);
  });

  it('keeps the newest sessions seen running, each once', () => {
    let list: string[] = [];
    for (let i = 0; i < seenSessionsKept + 2; i++) list = withSession(list, `s${i}`);
    expect(list).toHaveLength(seenSessionsKept);
    expect(list[0]).toBe('s2');
    expect(withSession(list, 's5')).toBe(list);
  });

  it('reads back what it wrote, and nothing it cannot trust', () => {
    const items = new Map<string, string>();
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) } as Storage;
    const memory = sessionSeen(() => storage);
    expect(memory.read()).toEqual({ alerts: [], unread: 0, sessions: [] });
    const entry = { id: 3, at: 5, code: 'ended_unexpectedly', level: 'critical' as const, message: '直播已意外结束', count: 1, key: 's1' };
    memory.write({ alerts: [entry], unread: 1, sessions: ['s1'] });
    expect(memory.read()).toEqual({ alerts: [entry], unread: 1, sessions: ['s1'] });
    items.set(seenKey, JSON.stringify({ alerts: [entry, { id: 'x' }, null], unread: -2, sessions: ['s1', 7] }));
    expect(memory.read()).toEqual({ alerts: [entry], unread: 0, sessions: ['s1'] });
    items.set(seenKey, '{not json');
    expect(memory.read()).toEqual({ alerts: [], unread: 0, sessions: [] });
  });
});
