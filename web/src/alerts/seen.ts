// What the page saw: the bell's recent list and its unread count, kept in the web profile's local
// storage, so that a restart of the program (a new window with a tab of its own) lists what came
// before it, at most 30 entries.
import { recentListLength } from './derive';
import type { AlertEntry } from './recent';

export interface TabSeen {
  alerts: AlertEntry[];
  unread: number;
}

export interface SeenMemory {
  read(): TabSeen;
  write(seen: TabSeen): void;
}

export const recentKey = 'quillon.alerts.recent';

const entryOf = (v: unknown): AlertEntry | null => {
  if (typeof v !== 'object' || v === null) return null;
  const e = v as Record<string, unknown>;
  const { id, at, code, level, message, count, key } = e;
  if (typeof id !== 'number' || typeof at !== 'number' || typeof code !== 'string' || typeof message !== 'string' || typeof count !== 'number') return null;
  if (level !== 'warn' && level !== 'critical') return null;
  const entry: AlertEntry = { id, at, code, level, message, count };
  return typeof key === 'string' ? { ...entry, key } : entry;
};

export function sessionSeen(kept: () => Storage | undefined = () => globalThis.localStorage): SeenMemory {
  return {
    read() {
      try {
        const v = JSON.parse(kept()?.getItem(recentKey) ?? 'null') as unknown;
        const o = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
        const alerts = Array.isArray(o.alerts) ? o.alerts.map(entryOf).filter((e): e is AlertEntry => e !== null) : [];
        return {
          alerts: alerts.slice(0, recentListLength),
          unread: typeof o.unread === 'number' && o.unread >= 0 ? o.unread : 0,
        };
      } catch {
        return { alerts: [], unread: 0 };
      }
    },
    write(seen) {
      try {
        kept()?.setItem(recentKey, JSON.stringify({ alerts: seen.alerts.slice(0, recentListLength), unread: seen.unread }));
      } catch {
        // no storage: a restart forgets what was seen
      }
    },
  };
}
