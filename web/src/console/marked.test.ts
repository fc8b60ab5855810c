import { describe, expect, it } from 'vitest';
import { askAnswered, askFor, askHoldMs, markedProduct, stillAsked, switchingTo, type Ask } from './marked';

describe('the product marked "讲解中"', () => {
  it.each([
    ['the asked product at once, whatever is heard or queued', { asked: 'p3', heard: 'p1', queued: 'p2' }, 'p3'],
    ['the heard product while the next one is queued', { asked: '', heard: 'p1', queued: 'p2' }, 'p1'],
    ['the queued product before anything was heard', { asked: '', heard: '', queued: 'p2' }, 'p2'],
    ['nothing known', { asked: '', heard: '', queued: '' }, ''],
  ])('%s', (_name, input, want) => {
    expect(markedProduct(input)).toBe(want);
  });

  // Asked when the page had been told 4 "state" events; the server's answer came.
  const asked = askAnswered(askFor('p3', 1_000, 4));
  it.each<[string, Ask | null, string, number, number, Ask | null]>([
    ['asked and heard: settled', asked, 'p3', 5, 2_000, null],
    ['asked and heard before the server answered: settled', askFor('p3', 1_000, 4), 'p3', 4, 2_000, null],
    ['asked, the product before still heard', asked, 'p1', 4, 2_000, asked],
    ['asked, another product told behind the focus: passed over', asked, 'p2', 5, 2_000, null],
    ['asked, the product before told again behind the focus: passed over', asked, 'p1', 5, 2_000, null],
    ['asked, another product told before the focus (its line began before): kept', asked, 'p2', 4, 2_000, asked],
    ['the same, whether or not the answer had come', askFor('p3', 1_000, 4), 'p2', 4, 2_000, askFor('p3', 1_000, 4)],
    ['asked before anything was heard', asked, '', 0, 2_000, asked],
    ['asked, nothing of it heard within the hold', asked, 'p1', 4, 1_000 + askHoldMs - 1, asked],
    ['asked, the hold run out', asked, 'p1', 4, 1_000 + askHoldMs, null],
    ['nothing asked', null, 'p1', 5, 2_000, null],
  ])('%s', (_name, ask, heard, heardAt, now, want) => {
    expect(stillAsked(ask, heard, heardAt, now)).toStrictEqual(want);
  });
});

describe('the switch "讲这个" asked for', () => {
  const sent = askFor('p3', 1_000, 4);
  const answered = askAnswered(sent);
  it.each<[string, Ask | null, number, string, string]>([
    ['taken while a line of another product was shown: that line was cut', answered, 5, 'p1', 'p3'],
    ['taken, the next line of that product begun before the request came: cut too', answered, 5, 'p2', 'p3'],
    ['answered, its "state" not yet told: the line shown may be one after it', answered, 4, 'p1', ''],
    ['its "state" told, not yet answered', sent, 5, 'p1', ''],
    ['taken while an answer plays: it plays on', answered, 5, '', ''],
    ['the asked product speaks', answered, 5, 'p3', ''],
    ['nothing asked', null, 5, 'p1', ''],
  ])('%s', (_name, ask, told, sentenceProduct, want) => {
    expect(switchingTo(ask, told, sentenceProduct)).toBe(want);
  });
});
