// Layers of the page that open over the main area (menus, pop-overs, dialogs, notices). The
// embedded native console view lies above the page, so it steps aside while any is open.
import { useEffect } from 'react';

let open = 0;
const listeners = new Set<() => void>();

export function overlaysOpen(): boolean {
  return open > 0;
}

export function subscribeOverlays(cb: () => void): () => void {
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
}

function changed(by: number) {
  open += by;
  for (const cb of [...listeners]) cb();
}

// Counts the caller's layer as open while `isOpen` is true (and the caller is mounted).
export function useCoversMain(isOpen: boolean) {
  useEffect(() => {
    if (!isOpen) return;
    changed(1);
    return () => changed(-1);
  }, [isOpen]);
}
