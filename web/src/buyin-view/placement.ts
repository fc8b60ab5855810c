// Where the native console view goes: the part of the reserved box that is visible inside the
// main content area, and the one desktop call (if any) a change of it needs.
import type { Rect } from '../api/buyin';

export interface Edges {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The intersection of the box with the area, never negative in size.
export function visiblePart(box: Edges, area: Edges): Rect {
  const x = Math.max(box.left, area.left);
  const y = Math.max(box.top, area.top);
  return {
    x,
    y,
    w: Math.max(0, Math.min(box.right, area.right) - x),
    h: Math.max(0, Math.min(box.bottom, area.bottom) - y),
  };
}

// The last placement sent: nothing yet (""), "hidden", or the key of a rectangle.
export type Placement = string;

export type Step = { call: 'none' } | { call: 'hide'; placement: Placement } | { call: 'embed'; placement: Placement; rect: Rect };

export const minVisiblePx = 2;

export function rectKey(r: Rect): string {
  return [r.x, r.y, r.w, r.h].map((v) => Math.round(v)).join(',');
}

// The call a visible part needs after `last`; `covered` means a layer of the page is open over
// the main area and the view must step aside.
export function nextStep(last: Placement, visible: Rect, covered = false): Step {
  if (covered || visible.w < minVisiblePx || visible.h < minVisiblePx) {
    return last === 'hidden' ? { call: 'none' } : { call: 'hide', placement: 'hidden' };
  }
  const key = rectKey(visible);
  if (key === last) return { call: 'none' };
  return { call: 'embed', placement: key, rect: visible };
}
