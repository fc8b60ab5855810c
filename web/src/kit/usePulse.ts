// The pulse of a live dot (`qn-dot--pulse`): the `qn-pulse` keyframes are held paused in the
// style sheet and moved on one step a beat, through the animation's delay. A running endless
// animation makes the engine draw the window every display frame (a whole core of software
// drawing on a machine without a GPU); this draws one frame a beat, the one the page's other
// beat-driven changes share.
import { useEffect, type RefObject } from 'react';
import { beatMs, onBeat } from './beat';

export const pulseMs = 1200;

// The animation delay that shows the pulse `step` steps of stepMs in: minus the time into the
// cycle.
export function pulseDelay(step: number, stepMs = beatMs): string {
  const steps = Math.max(1, Math.round(pulseMs / stepMs));
  const at = (((step % steps) + steps) % steps) * stepMs;
  return at === 0 ? '0ms' : `-${at}ms`;
}

export function usePulse(dot: RefObject<HTMLElement | null>, on: boolean): void {
  useEffect(() => {
    const el = dot.current;
    if (!on || !el) return;
    let step = 0;
    el.style.animationDelay = pulseDelay(step);
    const stop = onBeat(() => {
      step += 1;
      el.style.animationDelay = pulseDelay(step);
    });
    return () => {
      stop();
      el.style.animationDelay = '';
    };
  }, [dot, on]);
}
