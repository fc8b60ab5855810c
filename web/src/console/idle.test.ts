import { describe, expect, it } from 'vitest';
import { session } from '../testing/records';
import { idleView, type IdleInput } from './idle';

const base: IdleInput = { stoppingHere: false, otherLive: false, last: null, read: false, stale: false };

describe('the idle view of the live console', () => {
  it.each([
    ['stopping here', { stoppingHere: true, otherLive: true }, 'stopping'],
    ['another room live', { otherLive: true }, 'other'],
    ['the record says ended, fresh', { last: session({ status: 'ended' }) }, 'ended'],
    ['the record says failed, fresh', { last: session({ status: 'failed' }) }, 'failed'],
    ['the record still says live: not read yet', { last: session({ status: 'live' }) }, 'reading'],
    ['no session known: not read yet', {}, 'reading'],
    ['a broadcast seen here since the record was read', { last: session({ status: 'ended' }), stale: true }, 'reading'],
    ['read: failed', { last: session({ status: 'failed' }), stale: true, read: true }, 'failed'],
    ['read: ended', { last: session({ status: 'ended' }), stale: true, read: true }, 'ended'],
    ['read, no session at all', { read: true }, 'ended'],
  ] as const)('%s', (_name, over, want) => {
    expect(idleView({ ...base, ...over })).toBe(want);
  });
});
