// The recent list behind the bell, and the choice of critical alerts to raise at an evaluation.
import { recordLabels } from '../sessions/record';
import type { Health } from '../types';
import { mergeWithinMs, recentListLength, type Alert, type AlertLevel } from './derive';

export interface AlertEntry {
  id: number;
  at: number;
  code: string;
  level: AlertLevel;
  message: string;
  count: number;
  key?: string;
}

// The alerts not listed yet: an event of its own (an alert with a key) is listed once, however
// often it is raised (the page before a reload and the one after may both tell it).
export function notListed(list: AlertEntry[], alerts: Alert[]): Alert[] {
  const keys = new Set(list.map((e) => e.key));
  return alerts.filter((a) => {
    if (a.key === undefined) return true;
    if (keys.has(a.key)) return false;
    keys.add(a.key);
    return true;
  });
}

// Merges alerts into the list (newest first), one at a time: the same code as the newest entry
// within 120 s updates it (an event of its own never merges), anything else goes first; 30
// entries remain at most.
export function mergeRecent(
  list: AlertEntry[],
  alerts: Alert[],
  at: number,
  nextId: () => number,
): AlertEntry[] {
  let out = list;
  for (const a of alerts) {
    if (notListed(out, [a]).length === 0) continue;
    const newest = out[0];
    if (newest && newest.key === undefined && a.key === undefined && newest.code === a.code && at - newest.at < mergeWithinMs) {
      out = [{ ...newest, at, message: a.message, count: newest.count + 1 }, ...out.slice(1)];
    } else {
      const entry: AlertEntry = { id: nextId(), at, code: a.code, level: a.level, message: a.message, count: 1 };
      out = [a.key === undefined ? entry : { ...entry, key: a.key }, ...out];
    }
  }
  return out.slice(0, recentListLength);
}

// One evaluation: the critical alerts of the moment (a critical health stays on the list while
// the socket is down), and which of them are new since the last evaluation.
export function criticalToRaise(
  derived: Alert[],
  health: Health | null,
  previousCodes: ReadonlySet<string>,
): { raise: Alert[]; codes: Set<string> } {
  const kept = derived.filter((a) => a.level === 'critical');
  if (health && health.level === 'critical') {
    const code = health.code || 'health';
    if (!kept.some((a) => a.code === code)) {
      kept.push({ level: 'critical', code, message: health.message || '直播出现异常' });
    }
  }
  const codes = new Set(kept.map((a) => a.code));
  return { raise: kept.filter((a) => !previousCodes.has(a.code)), codes };
}

// The unexpected end of a broadcast (its session, when known: one entry for it).
// Worded as the console and the record word a broadcast that spoke and died.
export function endedUnexpectedlyAlert(errors: { message: string }[], sessionId = ''): Alert {
  const last = errors[errors.length - 1];
  const words = `直播已${recordLabels.outcome.died}`;
  const alert: Alert = {
    level: 'critical',
    code: 'ended_unexpectedly',
    message: last ? `${words}:${last.message}` : words,
  };
  return sessionId === '' ? alert : { ...alert, key: sessionId };
}
