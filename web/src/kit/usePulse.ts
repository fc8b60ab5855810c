// The pulse of a live dot (`qn-dot--pulse`): the `qn-pulse` keyframes are held paused in the
// style sheet and moved on a step at a time through the animation's delay, on the page's beat. A
// running endless animation makes the engine draw the window every display frame (a whole core of
// software drawing on a machine without a GPU).
// - On a GPU it steps on every beat (four steps through the 1.2 s fade), in the frame the beat's
//   other changes share.
// - Where the window is drawn in software every frame is a whole window's drawing, however small
//   the change, so there it steps once a second only, between full and faded, at the seconds
//   counted from `origin` (the broadcast's start): the same moments the console's elapsed time
//   moves, so both are drawn in one frame, one frame a second while nothing else changes.
import { useEffect, type RefObject } from 'react';
import { beatMs, onBeat } from './beat';
import { compositingOf } from './compositing';

export const pulseMs = 1200;

// The animation delay that shows the pulse `step` steps of stepMs in: minus the time into the
// cycle.
export function pulseDelay(step: number, stepMs = beatMs): string {
  const steps = Math.max(1, Math.round(pulseMs / stepMs));
  const at = (((step % steps) + steps) % steps) * stepMs;
  return at === 0 ? '0ms' : `-${at}ms`;
}

// In software: the delay for the time now, full on even seconds since origin, faded (the middle
// of the cycle) on odd ones.
export function secondPulseDelay(now: number, origin: number): string {
  const second = Math.floor((now - origin) / 1000);
  return ((second % 2) + 2) % 2 === 0 ? '0ms' : `-${pulseMs / 2}ms`;
}

export function usePulse(dot: RefObject<HTMLElement | null>, on: boolean, origin = 0): void {
  useEffect(() => {
    const el = dot.current;
    if (!on || !el) return;
    let shown = '';
    const show = (delay: string) => {
      if (delay === shown) return;
      shown = delay;
      el.style.animationDelay = delay;
    };
    let stop: () => void;
    if (compositingOf(window as { __QUILLON_COMPOSITING__?: unknown }) === 'software') {
      show(secondPulseDelay(Date.now(), origin));
      stop = onBeat(() => show(secondPulseDelay(Date.now(), origin)));
    } else {
      let step = 0;
      show(pulseDelay(step));
      stop = onBeat(() => {
        step += 1;
        show(pulseDelay(step));
      });
    }
    return () => {
      stop();
      el.style.animationDelay = '';
    };
  }, [dot, on, origin]);
}
