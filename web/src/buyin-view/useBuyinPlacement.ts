// Keeps the native console view over the visible part of a box: at mount, when the box or the
// window changes size, on every tick, and when a layer of the page opens or closes over the
// main area. Hides the view at unmount.
import { useEffect, useRef, useState, type RefObject } from 'react';
import type { Rect } from '../api/buyin';
import { overlaysOpen, subscribeOverlays } from '../kit/overlays';
import { nextStep, visiblePart, type Edges, type Placement } from './placement';

export interface PlacementCommands {
  embedBuyin: (r: Rect) => Promise<void>;
  hideBuyinEmbed: () => Promise<void>;
}

export const placementTickMs = 700;

function edgesOf(el: Element): Edges {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

function mainAreaOf(box: Element): Edges {
  const main = box.closest('.qn-main');
  if (main) return edgesOf(main);
  const d = document.documentElement;
  return { left: 0, top: 0, right: d.clientWidth, bottom: d.clientHeight };
}

// Returns the placement error text (empty while every call succeeded).
export function useBuyinPlacement(
  box: RefObject<HTMLElement | null>,
  commands: PlacementCommands,
  enabled: boolean,
  tickMs = placementTickMs,
): string {
  const [error, setError] = useState('');
  const cmds = useRef(commands);
  cmds.current = commands;
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    let last: Placement = '';
    const place = () => {
      const el = box.current;
      if (!alive || !el) return;
      const step = nextStep(last, visiblePart(edgesOf(el), mainAreaOf(el)), overlaysOpen());
      if (step.call === 'none') return;
      last = step.placement;
      if (step.call === 'hide') {
        cmds.current.hideBuyinEmbed().catch(() => undefined);
        return;
      }
      cmds.current.embedBuyin(step.rect).catch((err: unknown) => {
        if (alive) setError(err instanceof Error ? err.message : String(err));
      });
    };
    place();
    const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(place);
    if (observer && box.current) observer.observe(box.current);
    window.addEventListener('resize', place);
    const timer = window.setInterval(place, tickMs);
    const unsubscribe = subscribeOverlays(place);
    return () => {
      alive = false;
      observer?.disconnect();
      window.removeEventListener('resize', place);
      window.clearInterval(timer);
      unsubscribe();
      cmds.current.hideBuyinEmbed().catch(() => undefined);
    };
  }, [box, enabled, tickMs]);
  return error;
}
