import { describe, expect, it } from 'vitest';
import type { Notice } from '../types';
import { newestNotices } from './newest';

const n = (id: string, at: number): Notice => ({ id, message: id, copy: `/x/${id}`, at });

describe('the notices the strip shows', () => {
  it.each([
    { name: 'none', list: [], shown: [], more: 0 },
    { name: 'fewer than the bound, newest first', list: [n('a', 1), n('b', 3), n('c', 2)], shown: ['b', 'c', 'a'], more: 0 },
    { name: 'the newest three and the count of the rest', list: [1, 2, 3, 4, 5].map((at) => n(`n${at}`, at)), shown: ['n5', 'n4', 'n3'], more: 2 },
    { name: 'of the same time, the one listed later first', list: [n('a', 7), n('b', 7), n('c', 7), n('d', 7)], shown: ['d', 'c', 'b'], more: 1 },
  ])('$name', ({ list, shown, more }) => {
    const got = newestNotices(list);
    expect(got.shown.map((x) => x.id)).toEqual(shown);
    expect(got.more).toBe(more);
  });

  it('leaves the list as it was', () => {
    const list = [n('a', 1), n('b', 2)];
    newestNotices(list, 1);
    expect(list.map((x) => x.id)).toEqual(['a', 'b']);
  });
});
