// The page's readers of a store, paced: after a quiet spell (quietMs with nothing told) they hear
// of a change at once, else with the others that came meanwhile, all together when later calls
// back (for the page: on its next beat, in the frame the other beat-driven changes are drawn
// in). A live room's events come several a second and each redraw of the window costs a frame.
// While it has readers, what they read is the state they were last told of, whichever of them
// draws and why: a reader drawn between two tells (its own state changed, say) reads what the
// others show, never a later state beside their earlier one (the console's 正在播报, drawn on its
// alerts' own clock, showed the next product's sentence while 讲解中 still marked the one before).
//
// One pace may hold the views of several stores (the live store and the alerts that follow it):
// a change in any of them is told to the readers of all of them together, as if they were one
// store.
import type { StoreApi } from 'zustand/vanilla';

export interface Pace {
  quietMs: number;
  later: (fn: () => void) => () => void;
  now?: () => number;
}

// A paced view; flush tells its readers at once of what is waiting for the next beat (an
// operator's own click is drawn on the answer, not a beat later).
export type PacedStore<T> = StoreApi<T> & { flush: () => void };

export interface Pacer {
  // The paced view of one store.
  view<T>(api: StoreApi<T>): PacedStore<T>;
  // Tells the readers of every view at once of what waits for the next beat.
  flush(): void;
}

interface Told {
  tell(): void;
  waiting(): boolean;
}

export function pacer({ quietMs, later, now = () => performance.now() }: Pace): Pacer {
  const reading = new Set<Told>(); // the views with readers
  let cancel: (() => void) | null = null;
  let toldAt = -Infinity;
  const tellAll = () => {
    cancel = null;
    toldAt = now();
    for (const v of [...reading]) v.tell();
  };
  const changed = () => {
    if (cancel !== null) return;
    const since = now() - toldAt;
    if (since >= quietMs || since < 0) tellAll();
    else cancel = later(tellAll);
  };
  const flush = () => {
    if (cancel === null && ![...reading].some((v) => v.waiting())) return;
    cancel?.();
    tellAll();
  };
  return {
    flush,
    view<T>(api: StoreApi<T>): PacedStore<T> {
      const listeners = new Set<(state: T, previous: T) => void>();
      let unsubscribe: (() => void) | null = null;
      let told = api.getState();
      const self: Told = {
        tell() {
          const previous = told;
          told = api.getState();
          if (told === previous) return;
          for (const l of [...listeners]) l(told, previous);
        },
        waiting: () => api.getState() !== told,
      };
      return {
        ...api,
        getState: () => (unsubscribe ? told : api.getState()),
        flush() {
          if (unsubscribe) flush();
        },
        subscribe(listener) {
          listeners.add(listener);
          if (!unsubscribe) {
            told = api.getState();
            unsubscribe = api.subscribe(changed);
            reading.add(self);
          }
          return () => {
            listeners.delete(listener);
            if (listeners.size > 0 || !unsubscribe) return;
            unsubscribe();
            unsubscribe = null;
            reading.delete(self);
            if (reading.size === 0) {
              cancel?.();
              cancel = null;
            }
          };
        },
      };
    },
  };
}

// The paced view of one store on a pace of its own.
export function paced<T>(api: StoreApi<T>, pace: Pace): PacedStore<T> {
  return pacer(pace).view(api);
}
