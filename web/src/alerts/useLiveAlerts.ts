// The alerts of the moment for a widget: derived again when the store's inputs change and, while
// a room is live, every 5 s.
import { useEffect, useMemo, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { creditBalance, useAccount } from '../account/store';
import { useLive } from '../live/store';
import { alertClockMs, commentSourceState, deriveAlerts, isLive, type Alert } from './derive';

export function useLiveAlerts(): Alert[] {
  const s = useLive(
    useShallow((st) => ({
      connected: st.connected,
      disconnectedSince: st.disconnectedSince,
      state: st.state,
      paused: st.current?.paused === true,
      health: st.health,
      lastSpokenAt: st.lastSpokenAt,
      errors: st.errors,
      errorsAckAt: st.errorsAckAt,
      anchor: st.anchor,
    })),
  );
  const balance = useAccount((a) => creditBalance(a.account));
  const live = isLive(s.state);
  const [clock, setClock] = useState(() => Date.now());
  useEffect(() => {
    if (!live) return;
    setClock(Date.now());
    const t = setInterval(() => setClock(Date.now()), alertClockMs);
    return () => clearInterval(t);
  }, [live]);
  const now = Math.max(clock, s.lastSpokenAt, s.disconnectedSince);
  return useMemo(
    () =>
      deriveAlerts({
        connected: s.connected,
        disconnectedSince: s.disconnectedSince,
        state: s.state,
        paused: s.paused,
        health: s.health,
        lastSpokenAt: s.lastSpokenAt,
        errors: s.errors,
        errorsAckAt: s.errorsAckAt,
        commentSource: commentSourceState(s.anchor),
        now,
        balance,
      }),
    [s, now, balance],
  );
}
