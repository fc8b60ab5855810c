// The alerts of the page beside the live store: the bell's list of recent alerts and its unread
// count (kept across restarts), the critical alerts raised as the live store is judged (each new
// one with a system notification and the beeps), the unexpected end of a broadcast, and the
// notifications' permission asked for when a room starts. It follows the live store's tells
// (followLive, subscribed where the application is put together), and its readers are told on
// the live store's pace, together with the live store's own.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { accountStore, creditBalance } from '../account/store';
import { livePace, type LiveTell } from '../live/store';
import { alertInput, deriveAlerts, type Alert, type AlertReading } from './derive';
import { AlertNotifier, notificationTitle, primeNotificationPermission, type NotifyRequest } from './notifier';
import { criticalToRaise, endedUnexpectedlyAlert, mergeRecent, notListed, type AlertEntry } from './recent';
import { sessionSeen, type SeenMemory } from './seen';

export interface AlertFields {
  alerts: AlertEntry[];
  unreadAlerts: number;
}

export interface AlertActions {
  // notifyWith: the notification of these alerts, in place of the notifier with its beeps.
  raiseAlerts(alerts: Alert[], at: number, notifyWith?: (n: NotifyRequest) => unknown): void;
  markAlertsRead(): void;
  // The live store judged at `at`: the critical alerts that are new since the last judgement are
  // raised.
  judge(live: AlertReading, at: number): void;
  // One of the live store's tells, with what the live store holds.
  hear(tell: LiveTell, live: AlertReading): void;
}

export type AlertState = AlertFields & AlertActions;

export interface AlertDeps {
  // The bell's recent list, kept across a reload.
  seen?: SeenMemory;
  notify?: (n: NotifyRequest) => boolean;
  primeNotifications?: () => void;
  balance?: () => number | undefined;
}

// Alerts raised into the list: those not listed yet go in (merged, newest first) and count as
// unread; fresh: the ones to notify of. The fields stay as they were when none is fresh.
export function raised(
  fields: AlertFields,
  alerts: Alert[],
  at: number,
  nextId: () => number,
): { fields: AlertFields; fresh: Alert[] } {
  const fresh = notListed(fields.alerts, alerts);
  if (fresh.length === 0) return { fields, fresh };
  return {
    fields: { alerts: mergeRecent(fields.alerts, fresh, at, nextId), unreadAlerts: fields.unreadAlerts + fresh.length },
    fresh,
  };
}

// What one of the live store's tells asks of the alerts.
export type AlertFollow =
  | { do: 'judge'; at: number }
  | { do: 'raise'; alerts: Alert[]; at: number }
  | { do: 'prime' }
  | { do: 'forget' } // the critical alerts raised so far: raised again when they come back
  | { do: 'nothing' };

export function followOf(tell: LiveTell): AlertFollow {
  switch (tell.kind) {
    case 'judge':
      return { do: 'judge', at: tell.at };
    case 'ended':
      return { do: 'raise', alerts: [endedUnexpectedlyAlert(tell.errors, tell.sessionId)], at: tell.at };
    case 'preparing':
      return { do: 'prime' };
    case 'stopped':
      return { do: 'forget' };
    default:
      return { do: 'nothing' };
  }
}

export function createAlertStore({
  seen = sessionSeen(),
  notify = AlertNotifier,
  primeNotifications = () => void primeNotificationPermission(),
  balance = () => creditBalance(accountStore.getState().account),
}: AlertDeps = {}): StoreApi<AlertState> {
  const kept = seen.read();
  let alertIds = kept.alerts.reduce((max, e) => Math.max(max, e.id), 0);
  let previousCodes = new Set<string>();

  return createStore<AlertState>()((set, get) => {
    const keep = () => {
      const s = get();
      seen.write({ alerts: s.alerts, unread: s.unreadAlerts });
    };
    return {
      alerts: kept.alerts,
      unreadAlerts: kept.unread,

      raiseAlerts(alerts, at, notifyWith = notify) {
        const fresh = notListed(get().alerts, alerts);
        if (fresh.length === 0) return;
        for (const a of fresh) notifyWith({ code: a.code, title: notificationTitle, body: a.message });
        set((s) => raised(s, fresh, at, () => ++alertIds).fields);
        keep();
      },

      markAlertsRead() {
        if (get().unreadAlerts === 0) return;
        set({ unreadAlerts: 0 });
        keep();
      },

      judge(live, at) {
        const derived = deriveAlerts(alertInput(live, at, balance()));
        const { raise, codes } = criticalToRaise(derived, live.health, previousCodes);
        previousCodes = codes;
        get().raiseAlerts(raise, at);
      },

      hear(tell, live) {
        const f = followOf(tell);
        if (f.do === 'judge') get().judge(live, f.at);
        else if (f.do === 'raise') get().raiseAlerts(f.alerts, f.at);
        else if (f.do === 'prime') primeNotifications();
        else if (f.do === 'forget') previousCodes = new Set();
      },
    };
  });
}

// The alerts following a live store's tells. Returns the function that stops it.
export function followLive(
  alerts: StoreApi<AlertState>,
  live: { getState(): AlertReading & { onTell(fn: (tell: LiveTell) => void): () => void } },
): () => void {
  return live.getState().onTell((tell) => alerts.getState().hear(tell, live.getState()));
}

export const alertStore = createAlertStore();
const alertView = livePace.view(alertStore);

export function useAlerts<T>(select: (s: AlertState) => T): T {
  return useStore(alertView, select);
}
