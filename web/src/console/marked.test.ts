import { describe, expect, it } from 'vitest';
import { askFor, askHoldMs, markedProduct, stillAsked, type Ask } from './marked';

describe('the product marked "讲解中"', () => {
  it.each([
    ['the asked product at once, whatever is heard or queued', { asked: 'p3', heard: 'p1', queued: 'p2' }, 'p3'],
    ['the heard product while the next one is queued', { asked: '', heard: 'p1', queued: 'p2' }, 'p1'],
    ['the queued product before anything was heard', { asked: '', heard: '', queued: 'p2' }, 'p2'],
    ['nothing known', { asked: '', heard: '', queued: '' }, ''],
  ])('%s', (_name, input, want) => {
    expect(markedProduct(input)).toBe(want);
  });

  const asked = askFor('p3', 'p1', 1_000);
  it.each<[string, Ask | null, string, number, Ask | null]>([
    ['asked and heard: settled', asked, 'p3', 2_000, null],
    ['asked, the product before still heard', asked, 'p1', 2_000, asked],
    ['asked, another product heard since: passed over', asked, 'p2', 2_000, null],
    ['asked before anything was heard', askFor('p3', '', 1_000), '', 2_000, askFor('p3', '', 1_000)],
    ['asked before anything was heard, then another heard', askFor('p3', '', 1_000), 'p1', 2_000, null],
    ['asked, nothing of it heard within the hold', asked, 'p1', 1_000 + askHoldMs - 1, asked],
    ['asked, the hold run out', asked, 'p1', 1_000 + askHoldMs, null],
    ['nothing asked', null, 'p1', 2_000, null],
  ])('%s', (_name, ask, heard, now, want) => {
    expect(stillAsked(ask, heard, now)).toStrictEqual(want);
  });
});
