// A page's state as one record that pure folds change (each page's own `fold.ts`, tested as
// tables beside it):
// - `patched`: a record with some fields changed, or the same record when none changes, so that
//   a page holding it is not drawn again for nothing (as React does for a state set to its own
//   value).
// - `useFold`: the record of a page whose events come several at a time and must see each
//   other's changes before the page draws again (a product written, then the job's end): each
//   event is folded at once into the newest record, and what the fold says to do next is handed
//   back to the caller, who does it.
import { useCallback, useRef, useState } from 'react';

export function patched<T extends object>(record: T, patch: Partial<T>): T {
  for (const key of Object.keys(patch) as (keyof T)[]) {
    if (!Object.is(record[key], patch[key])) return { ...record, ...patch };
  }
  return record;
}

// What a fold makes of an event: the new fields and the follow-ups the caller carries out.
export interface Folded<F, U> {
  fields: F;
  follow: U;
}

export interface Fold<F, E, U> {
  fields: F; // as drawn
  latest: () => F; // the newest, events folded since the last draw included
  apply: (event: E) => U;
}

export function useFold<F, E, U>(fold: (fields: F, event: E) => Folded<F, U>, initial: () => F): Fold<F, E, U> {
  const held = useRef<{ value: F } | null>(null);
  if (held.current === null) held.current = { value: initial() };
  const [fields, setFields] = useState<F>(held.current.value);
  const step = useRef(fold);
  step.current = fold;
  const latest = useCallback(() => held.current!.value, []);
  const apply = useCallback((event: E) => {
    const { fields: next, follow } = step.current(held.current!.value, event);
    held.current!.value = next;
    setFields(next);
    return follow;
  }, []);
  return { fields, latest, apply };
}
