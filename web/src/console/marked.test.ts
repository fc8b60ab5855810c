import { describe, expect, it } from 'vitest';
import { askFor, askHoldMs, askTaken, markedProduct, stillAsked, switchingTo, type Ask } from './marked';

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
  const taken = askTaken(asked);
  it.each<[string, Ask | null, string, number, Ask | null]>([
    ['asked and heard: settled', taken, 'p3', 2_000, null],
    ['asked and heard before the server answered: settled', asked, 'p3', 2_000, null],
    ['asked, the product before still heard', taken, 'p1', 2_000, taken],
    ['asked and taken, another product heard since: passed over', taken, 'p2', 2_000, null],
    ['asked, another product heard before the server took it: a line begun before, kept', asked, 'p2', 2_000, { ...asked, heardBefore: 'p2' }],
    ['asked before anything was heard', askFor('p3', '', 1_000), '', 2_000, askFor('p3', '', 1_000)],
    ['asked before anything was heard, taken, then another heard', askTaken(askFor('p3', '', 1_000)), 'p1', 2_000, null],
    ['asked, nothing of it heard within the hold', taken, 'p1', 1_000 + askHoldMs - 1, taken],
    ['asked, the hold run out', taken, 'p1', 1_000 + askHoldMs, null],
    ['asked, not taken, the hold run out', asked, 'p2', 1_000 + askHoldMs, null],
    ['nothing asked', null, 'p1', 2_000, null],
  ])('%s', (_name, ask, heard, now, want) => {
    expect(stillAsked(ask, heard, now)).toStrictEqual(want);
  });
});

describe('the switch "讲这个" asked for', () => {
  const asked = askFor('p3', 'p1', 1_000);
  const taken = askTaken(asked);
  it.each<[string, Ask | null, string, string]>([
    ['taken while a line of another product was shown: that line was cut', taken, 'p1', 'p3'],
    ['taken, the next line of that product begun before the request came: cut too', taken, 'p2', 'p3'],
    ['not yet taken: the line shown still plays', asked, 'p1', ''],
    ['taken while an answer plays: it plays on', taken, '', ''],
    ['the asked product speaks', taken, 'p3', ''],
    ['nothing asked', null, 'p1', ''],
  ])('%s', (_name, ask, sentenceProduct, want) => {
    expect(switchingTo(ask, sentenceProduct)).toBe(want);
  });
});
