// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { patched, useFold, type Fold, type Folded } from './fold';

afterEach(cleanup);

describe('patched', () => {
  const list = [1];
  const record = { a: 1, b: 'x', list };
  it.each<[string, Partial<typeof record>, boolean]>([
    ['nothing', {}, true],
    ['the same values', { a: 1, b: 'x' }, true],
    ['the same list', { list }, true],
    ['a value', { a: 2 }, false],
    ['an equal list that is another one', { list: [1] }, false],
  ])('%s: the same record %s', (_name, patch, same) => {
    const out = patched(record, patch);
    expect(out === record).toBe(same);
    expect(out).toEqual({ ...record, ...patch });
  });
});

// A counter whose events come together: an "add" counts, a "check" says whether 3 was reached.
type Event = { type: 'add' } | { type: 'check' };
const count = (n: number, e: Event): Folded<number, boolean> => (e.type === 'add' ? { fields: n + 1, follow: false } : { fields: n, follow: n >= 3 });

describe('useFold', () => {
  it('folds each event into the newest fields at once, hands back the follow-up and draws the result', () => {
    let held!: Fold<number, Event, boolean>;
    let draws = 0;
    function Counter() {
      held = useFold(count, () => 0);
      draws++;
      return <output>{held.fields}</output>;
    }
    render(<Counter />);
    const before = draws;
    let reached = false;
    act(() => {
      // Three events in one go, before the component draws again: the last sees the first two.
      held.apply({ type: 'add' });
      held.apply({ type: 'add' });
      expect(held.latest()).toBe(2);
      held.apply({ type: 'add' });
      reached = held.apply({ type: 'check' });
    });
    expect(reached).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('3');
    expect(draws).toBe(before + 1);
  });
});
