import { describe, expect, it } from 'vitest';
import { liveStats, offerLiveStats, type StatsWindow } from './stats';

describe('the live figures hook', () => {
  it.each<[string, unknown, boolean]>([
    ['a test build', true, true],
    ['a user build (nothing said)', undefined, false],
    ['anything but true', 'true', false],
    ['false', false, false],
  ])('%s', (_, knobs, offered) => {
    const w: StatsWindow = knobs === undefined ? {} : { __QUILLON_TEST_KNOBS__: knobs };
    const read = () => liveStats({ state: 'running', connected: true, log: ['a', 'b'] as never, errors: [] as never }, [1]);
    expect(offerLiveStats(w, read)).toBe(offered);
    expect(w.__qnLiveStats?.()).toEqual(offered ? { state: 'running', connected: true, log: 2, errors: 0, alerts: 1 } : undefined);
  });
});
