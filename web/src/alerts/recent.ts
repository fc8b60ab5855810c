// The recent list behind the bell, and the choice of critical alerts to raise at an evaluation.
import type { Health } from '../types';
import { mergeWithinMs, recentListLength, type Alert, type AlertLevel } from './derive';

export interface AlertEntry {
  id: number;
  at: number;
  code: string;
  level: AlertLevel;
  message: string;
  count: number;
}

// Merges alerts into the list (newest first), one at a time: the same code as the newest entry
// within 120 s updates it, anything else goes first; 30 entries remain at most.
export function mergeRecent(
  list: AlertEntry[],
  alerts: Alert[],
  at: number,
  nextId: () => number,
): AlertEntry[] {
  let out = list;
  for (const a of alerts) {
    const newest = out[0];
    if (newest && newest.code === a.code && at - newest.at < mergeWithinMs) {
      out = [{ ...newest, at, message: a.message, count: newest.count + 1 }, ...out.slice(1)];
    } else {
      out = [{ id: nextId(), at, code: a.code, level: a.level, message: a.message, count: 1 }, ...out];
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

export function endedUnexpectedlyAlert(errors: { message: string }[]): Alert {
  const last = errors[errors.length - 1];
  return {
    level: 'critical',
    code: 'ended_unexpectedly',
    message: last ? '直播已意外结束:' + last.message : '直播已意外结束',
  };
}
