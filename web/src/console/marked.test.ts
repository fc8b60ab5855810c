import { describe, expect, it } from 'vitest';
import { markedProduct, stillAsked } from './marked';

describe('the product marked "讲解中"', () => {
  it.each([
    ['the asked product at once, whatever is heard or queued', { asked: 'p3', heard: 'p1', queued: 'p2' }, 'p3'],
    ['the heard product while the next one is queued', { asked: '', heard: 'p1', queued: 'p2' }, 'p1'],
    ['the queued product before anything was heard', { asked: '', heard: '', queued: 'p2' }, 'p2'],
    ['nothing known', { asked: '', heard: '', queued: '' }, ''],
  ])('%s', (_name, input, want) => {
    expect(markedProduct(input)).toBe(want);
  });

  it.each([
    ['asked and heard: settled', 'p3', 'p3', ''],
    ['asked, an earlier product still heard', 'p3', 'p1', 'p3'],
    ['asked before anything was heard', 'p3', '', 'p3'],
    ['nothing asked', '', 'p1', ''],
  ])('%s', (_name, asked, heard, want) => {
    expect(stillAsked(asked, heard)).toBe(want);
  });
});
