import { describe, expect, it } from 'vitest';
import { recentKey, sessionSeen } from './seen';

describe('what the page saw', () => {
  const storage = () => {
    const items = new Map<string, string>();
    return { items, storage: { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) } as Storage };
  };
  const entry = (id: number) => ({ id, at: 5, code: 'ended_unexpectedly', level: 'critical' as const, message: '直播已意外结束', count: 1, key: `s${id}` });

  it('reads back what it wrote, and nothing it cannot trust', () => {
    const kept = storage();
    const memory = sessionSeen(() => kept.storage);
    expect(memory.read()).toEqual({ alerts: [], unread: 0 });
    memory.write({ alerts: [entry(3)], unread: 1 });
    expect(memory.read()).toEqual({ alerts: [entry(3)], unread: 1 });
    kept.items.set(recentKey, JSON.stringify({ alerts: [entry(3), { id: 'x' }, null], unread: -2, sessions: ['s1', 7] }));
    expect(memory.read()).toEqual({ alerts: [entry(3)], unread: 0 });
    kept.items.set(recentKey, '{not json');
    expect(memory.read()).toEqual({ alerts: [], unread: 0 });
  });

  it("keeps the bell's list across a restart of the program (a new tab), at most 30 entries", () => {
    const kept = storage();
    const before = sessionSeen(() => kept.storage);
    const alerts = Array.from({ length: 31 }, (_, i) => entry(31 - i));
    before.write({ alerts, unread: 2 });
    const after = sessionSeen(() => kept.storage);
    expect(after.read()).toEqual({ alerts: alerts.slice(0, 30), unread: 2 });
  });

});
