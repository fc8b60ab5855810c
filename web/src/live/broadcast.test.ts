import { describe, expect, it } from 'vitest';
import { recentKey, seenKey, seenSessionsKept, sessionSeen, shownFailReason, withSession } from './broadcast';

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

  const storage = () => {
    const items = new Map<string, string>();
    return { items, storage: { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) } as Storage };
  };
  const entry = (id: number) => ({ id, at: 5, code: 'ended_unexpectedly', level: 'critical' as const, message: '直播已意外结束', count: 1, key: `s${id}` });

  it('reads back what it wrote, and nothing it cannot trust', () => {
    const tab = storage();
    const kept = storage();
    const memory = sessionSeen(() => tab.storage, () => kept.storage);
    expect(memory.read()).toEqual({ alerts: [], unread: 0, sessions: [] });
    memory.write({ alerts: [entry(3)], unread: 1, sessions: ['s1'] });
    expect(memory.read()).toEqual({ alerts: [entry(3)], unread: 1, sessions: ['s1'] });
    kept.items.set(recentKey, JSON.stringify({ alerts: [entry(3), { id: 'x' }, null], unread: -2 }));
    tab.items.set(seenKey, JSON.stringify({ sessions: ['s1', 7] }));
    expect(memory.read()).toEqual({ alerts: [entry(3)], unread: 0, sessions: ['s1'] });
    kept.items.set(recentKey, '{not json');
    tab.items.set(seenKey, '{not json');
    expect(memory.read()).toEqual({ alerts: [], unread: 0, sessions: [] });
  });

  it("keeps the bell's list across a restart of the program (a new tab), at most 30 entries, and not the sessions seen", () => {
    const kept = storage();
    const before = sessionSeen(() => storage().storage, () => kept.storage);
    const alerts = Array.from({ length: 31 }, (_, i) => entry(31 - i));
    before.write({ alerts, unread: 2, sessions: ['s1'] });
    const after = sessionSeen(() => storage().storage, () => kept.storage);
    expect(after.read()).toEqual({ alerts: alerts.slice(0, 30), unread: 2, sessions: [] });
  });
});
