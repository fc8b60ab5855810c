// The alerts of the moment for a widget: derived again when the store's inputs change and, while
// a room is live, every 5 s. The widget is drawn again only when the alerts themselves change:
// speech moves the time last spoken several times a second, and that changes the alerts only
// once a stall is long enough to show.
import { useCallback, useEffect, useRef, useState } from 'react';
import { creditBalance, useAccount } from '../account/store';
import { useLive, type LiveState } from '../live/store';
import { alertClockMs, alertInput, deriveAlerts, isLive, sameAlerts, type Alert } from './derive';

export function useLiveAlerts(): Alert[] {
  const balance = useAccount((a) => creditBalance(a.account));
  const live = useLive((s) => isLive(s.state));
  const [clock, setClock] = useState(() => Date.now());
  useEffect(() => {
    if (!live) return;
    setClock(Date.now());
    const t = setInterval(() => setClock(Date.now()), alertClockMs);
    return () => clearInterval(t);
  }, [live]);
  // The list last given, kept while what is derived equals it.
  const last = useRef<Alert[]>([]);
  const select = useCallback(
    (st: LiveState) => {
      const next = deriveAlerts(alertInput(st, Math.max(clock, st.lastSpokenAt, st.disconnectedSince), balance));
      if (sameAlerts(next, last.current)) return last.current;
      last.current = next;
      return next;
    },
    [clock, balance],
  );
  return useLive(select);
}
