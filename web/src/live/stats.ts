// window.__qnLiveStats(): read-only figures of the live store (and of the bell's list) for the
// benches and diagnostics.
// Offered only where the test knobs are on: a test build of the desktop program says so at
// document creation (window.__QUILLON_TEST_KNOBS__ = true), and the web harness's browser does
// the same; the program a user runs never has it.
import type { LiveState } from './store';

export interface LiveStats {
  state: string;
  connected: boolean;
  log: number;
  errors: number;
  alerts: number;
}

export interface StatsWindow {
  __QUILLON_TEST_KNOBS__?: unknown;
  __qnLiveStats?: () => LiveStats;
}

// alerts: the bell's list.
export function liveStats(s: Pick<LiveState, 'state' | 'connected' | 'log' | 'errors'>, alerts: readonly unknown[]): LiveStats {
  return { state: s.state, connected: s.connected, log: s.log.length, errors: s.errors.length, alerts: alerts.length };
}

// Whether the hook was offered.
export function offerLiveStats(w: StatsWindow, read: () => LiveStats): boolean {
  if (w.__QUILLON_TEST_KNOBS__ !== true) return false;
  w.__qnLiveStats = read;
  return true;
}
