// A form holding edits not yet saved says so where the operator looks: "未保存" at its title, and
// its save button held at the foot of the window (over the page, as the page scrolls) until the
// edits are saved or undone. Leaving the page still drops them without a question.
import type { ReactNode } from 'react';
import { cx } from './widgets';

export const unsavedText = '未保存';

export function UnsavedMark({ unsaved }: { unsaved: boolean }) {
  if (!unsaved) return null;
  return (
    <span className="qn-unsaved" data-testid="unsaved-mark">
      {unsavedText}
    </span>
  );
}

// The row of a form's save button. While unsaved it stays in view at the bottom of the scrolling
// area (within the box that holds it), on a bar that says why.
// lead: what stands before the note (a wizard's way back).
export function SaveBar({ unsaved, lead, children, className }: { unsaved: boolean; lead?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <div className={cx('qn-savebar', unsaved && 'is-unsaved', className)} data-testid="save-bar" data-unsaved={unsaved ? 'true' : 'false'}>
      {lead}
      {unsaved ? <span className="qn-savebar__note">有修改还没有保存</span> : null}
      {children}
    </div>
  );
}

// Whether two form values hold the same: plain data compared by value (objects by their keys,
// in any order; arrays in order). A key whose value is undefined counts as absent.
export function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  const ao = a as Record<string, unknown>;
  const bo = b as Record<string, unknown>;
  const keys = new Set([...Object.keys(ao), ...Object.keys(bo)]);
  for (const k of keys) if (!sameValue(ao[k], bo[k])) return false;
  return true;
}
