import { describe, expect, it } from 'vitest';
import { seenKey, sessionSeen } from './broadcast';

describe('what the tab saw', () => {
  it('reads back what it wrote, and nothing it cannot trust', () => {
    const items = new Map<string, string>();
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) } as Storage;
    const memory = sessionSeen(() => storage);
    expect(memory.read()).toEqual({ alerts: [], unread: 0 });
    const entry = { id: 3, at: 5, code: 'ended_unexpectedly', level: 'critical' as const, message: '直播已意外结束', count: 1, key: 's1' };
    memory.write({ alerts: [entry], unread: 1 });
    expect(memory.read()).toEqual({ alerts: [entry], unread: 1 });
    items.set(seenKey, JSON.stringify({ alerts: [entry, { id: 'x' }, null], unread: -2, sessions: ['s1', 7] }));
    expect(memory.read()).toEqual({ alerts: [entry], unread: 0 });
    items.set(seenKey, '{not json');
    expect(memory.read()).toEqual({ alerts: [], unread: 0 });
  });
});
