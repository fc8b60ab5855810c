// The live store: one WebSocket to the local server while the page is open, the live events
// folded into a few fields (state, sentence, queue, health, errors, log), the last snapshot of
// the live loop, the comment source's status, and the alerts raised on them.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { RoomApi, ServerApi } from '../api';
import { accountStore, creditBalance } from '../account/store';
import { deriveAlerts, commentSourceState, type Alert } from '../alerts/derive';
import { AlertNotifier, notificationTitle, primeNotificationPermission } from '../alerts/notifier';
import { criticalToRaise, endedUnexpectedlyAlert, mergeRecent, notListed, type AlertEntry } from '../alerts/recent';
import type { AnchorSettings, AnchorStatus, Current, LiveComment, LiveSession } from '../types';
import { afterSnapshot, outcomeOf, sessionMemory, sessionSeen, type BroadcastMemory, type SeenMemory } from './broadcast';
import { applyEvent, foldCurrent, initialFields, type LiveFields } from './fold';
import { EventSocket } from './socket';
import { nextBeat } from '../kit/beat';

export const tickMs = 5_000;
export const accountMaxAgeMs = 120_000;
export const anchorEveryMs = 10_000;

export interface LiveStoreFields extends LiveFields {
  connected: boolean;
  disconnectedSince: number;
  socket: EventSocket | null;
  alerts: AlertEntry[];
  unreadAlerts: number;
  anchor: AnchorStatus | null;
}

export interface LiveActions {
  init(): Promise<void>;
  teardown(): void;
  refreshCurrent(): Promise<void>;
  tick(now?: number): void;
  ackErrors(): void;
  markAlertsRead(): void;
  refreshAnchor(): Promise<void>;
  updateAnchor(settings: AnchorSettings): Promise<void>;
  replyToComment(comment: LiveComment): Promise<void>;
  evaluateAlerts(now?: number): void;
  // notifyWith: the notification of these alerts, in place of the notifier with its beeps.
  raiseAlerts(alerts: Alert[], at: number, notifyWith?: (n: { code: string; title: string; body: string }) => unknown): void;
  onScriptProgress(fn: (payload: unknown) => void): () => void;
  // Every live event as it arrives, after the store has folded it in.
  onLiveEvent(fn: (event: LiveEventLike) => void): () => void;
}

export interface LiveEventLike {
  type?: unknown;
  payload?: unknown;
}

export type LiveState = LiveStoreFields & LiveActions;

export interface LiveDeps {
  socket?: () => EventSocket;
  api?: {
    current: () => Promise<Current>;
    anchorStatus: () => Promise<AnchorStatus>;
    anchorSettings: (s: AnchorSettings) => Promise<AnchorStatus>;
    anchorReply: (user: string, text: string) => Promise<void>;
    sessions: (roomId: string) => Promise<LiveSession[]>;
  };
  // The running broadcast, remembered across a reload of the page.
  memory?: BroadcastMemory;
  // The bell's recent list, kept across a reload too.
  seen?: SeenMemory;
  account?: { refreshIfStale(maxAgeMs: number): void; balance(): number | undefined };
  notify?: (n: { code: string; title: string; body: string }) => boolean;
  primeNotifications?: () => void;
  now?: () => number;
}

export function commentKey(c: Pick<LiveComment, 'at' | 'kind' | 'user' | 'text'>): string {
  return [c.at, c.kind, c.user, c.text].join('\u0000');
}

export function createLiveStore({
  socket: makeSocket = () => new EventSocket(),
  api = {
    current: RoomApi.current,
    anchorStatus: ServerApi.anchorStatus,
    anchorSettings: ServerApi.anchorSettings,
    anchorReply: ServerApi.anchorReply,
    sessions: RoomApi.sessions,
  },
  memory = sessionMemory(),
  seen = sessionSeen(),
  account = {
    refreshIfStale: (ms) => accountStore.getState().refreshAccountIfStale(ms),
    balance: () => creditBalance(accountStore.getState().account),
  },
  notify = AlertNotifier,
  primeNotifications = () => void primeNotificationPermission(),
  now = Date.now,
}: LiveDeps = {}): StoreApi<LiveState> {
  // Page-wide values beside the store.
  let tickTimer: ReturnType<typeof setInterval> | null = null;
  let requests = 0;
  let applied = 0;
  let stateEvents = 0; // "state" events told so far
  let anchorReadAt = 0;
  let previousCodes = new Set<string>();
  const kept = seen.read();
  let alertIds = kept.alerts.reduce((max, e) => Math.max(max, e.id), 0);
  let checking = ''; // the remembered session whose end is being read
  const repliedLocally = new Set<string>();
  const progressListeners = new Set<(payload: unknown) => void>();
  const eventListeners = new Set<(event: LiveEventLike) => void>();

  const stopTick = () => {
    if (tickTimer !== null) clearInterval(tickTimer);
    tickTimer = null;
  };

  return createStore<LiveState>()((set, get) => {
    const fieldsOf = (s: LiveState): LiveFields => ({
      state: s.state,
      currentSentence: s.currentSentence,
      queueSize: s.queueSize,
      log: s.log,
      health: s.health,
      lastSpokenAt: s.lastSpokenAt,
      errors: s.errors,
      errorsAckAt: s.errorsAckAt,
      current: s.current,
      heardProductId: s.heardProductId,
      sentenceProductId: s.sentenceProductId,
    });

    // Only the fields that really changed, so that readers of the others are not redrawn.
    const setChanged = (next: Partial<LiveStoreFields>) => {
      const s = get() as unknown as Record<string, unknown>;
      const diff: Record<string, unknown> = {};
      for (const [k, v] of Object.entries(next)) if (s[k] !== v) diff[k] = v;
      if (Object.keys(diff).length > 0) set(diff as Partial<LiveState>);
    };

    // The comment source's status, kept as it was when a read brings the same (it is read every
    // few seconds, and a new object would redraw its readers each time).
    const setAnchor = (next: AnchorStatus) => {
      const was = get().anchor;
      if (was === null || JSON.stringify(was) !== JSON.stringify(next)) set({ anchor: next });
    };

    const mark = (status: AnchorStatus): AnchorStatus => {
      if (repliedLocally.size === 0 || !Array.isArray(status.recent)) return status;
      const present = new Set<string>();
      const recent = status.recent.map((c) => {
        const key = commentKey(c);
        present.add(key);
        return repliedLocally.has(key) && !c.replied ? { ...c, replied: true } : c;
      });
      for (const key of [...repliedLocally]) if (!present.has(key)) repliedLocally.delete(key);
      return { ...status, recent };
    };

    const keep = () => {
      const s = get();
      seen.write({ alerts: s.alerts, unread: s.unreadAlerts });
    };

    // The broadcast ended unexpectedly: announced once, and no longer remembered.
    const endedUnexpectedly = (errors: { message: string }[]) => {
      const sessionId = memory.read()?.sessionId ?? get().current?.sessionId ?? '';
      memory.write(null);
      get().raiseAlerts([endedUnexpectedlyAlert(errors, sessionId)], now());
    };

    // A snapshot remembers the running broadcast; once the loop is idle, the remembered one's
    // session tells how it ended (a server that died with it leaves it "failed", and this page
    // may be a new one, loaded after the server came back).
    const followBroadcast = (answer: Current) => {
      const { remember, check } = afterSnapshot(memory.read(), answer);
      if (remember) memory.write(remember);
      if (!check || checking === check.sessionId) return;
      checking = check.sessionId;
      api.sessions(check.roomId).then(
        (list) => {
          checking = '';
          if (memory.read()?.sessionId !== check.sessionId || !Array.isArray(list)) return;
          const end = outcomeOf(check, list);
          if (end.end === 'open') return;
          if (end.end !== 'failed') return memory.write(null);
          // Its cause as the record words it (a crash: "程序异常退出", as stored).
          endedUnexpectedly(end.reason ? [{ message: end.reason }] : get().errors);
        },
        () => {
          checking = ''; // asked again at the next snapshot
        },
      );
    };

    const onEvent = (event: { type?: unknown; payload?: unknown }) => {
      if (event.type === 'state') stateEvents++;
      const { fields, follow } = applyEvent(fieldsOf(get()), event, now());
      setChanged(fields);
      if (follow.scriptProgress) {
        for (const fn of [...progressListeners]) {
          try {
            fn(follow.scriptProgress.payload);
          } catch {
            // the listener's own fault
          }
        }
      }
      for (const fn of [...eventListeners]) {
        try {
          fn(event);
        } catch {
          // the listener's own fault
        }
      }
      if (follow.primeNotifications) primeNotifications();
      if (follow.refreshCurrent) void get().refreshCurrent();
      if (follow.refreshAnchor) void get().refreshAnchor();
      if (follow.evaluateAlerts) get().evaluateAlerts();
      if (follow.endedUnexpectedly) endedUnexpectedly(get().errors);
    };

    const onStatus = (open: boolean) => {
      if (open) {
        const wasRunning = get().state === 'running';
        set({ connected: true, disconnectedSince: 0, lastSpokenAt: now() });
        void get()
          .refreshCurrent()
          .then(() => {
            const s = get();
            if (wasRunning && s.connected && s.state === 'idle') endedUnexpectedly(s.errors);
          });
      } else {
        set({ connected: false, disconnectedSince: get().disconnectedSince || now() });
      }
      get().evaluateAlerts();
    };

    // A read of the snapshot. One read before the socket told of a change of state may be answered
    // after it (another connection): it is older than that state, and the read the change brings
    // follows; the older one ends with it, so that whoever waits for a read (the console after its
    // own click) finds the state the change brought.
    let newestRead: Promise<void> = Promise.resolve();
    const readCurrent = async (n: number): Promise<void> => {
      const told = stateEvents;
      let answer: Current;
      try {
        answer = await api.current();
      } catch {
        return;
      }
      if (told !== stateEvents && requests > n) return newestRead;
      if (n < applied || told !== stateEvents || !answer || typeof answer !== 'object') return;
      applied = n;
      setChanged(foldCurrent(fieldsOf(get()), answer, now()));
      get().evaluateAlerts();
      followBroadcast(answer);
    };

    return {
      ...initialFields,
      connected: false,
      disconnectedSince: 0,
      socket: null,
      alerts: kept.alerts,
      unreadAlerts: kept.unread,
      anchor: null,

      async init() {
        if (get().socket) return;
        const sock = makeSocket();
        sock.onEvent(onEvent);
        sock.onStatus(onStatus);
        set({ socket: sock });
        stopTick();
        tickTimer = setInterval(() => get().tick(), tickMs);
        try {
          await sock.connect();
        } catch (err) {
          if (get().socket === sock) {
            stopTick();
            set({ socket: null, connected: false, disconnectedSince: now() });
          }
          throw err;
        }
      },

      teardown() {
        get().socket?.close();
        stopTick();
        previousCodes = new Set();
        anchorReadAt = 0;
        set({ socket: null, connected: false, disconnectedSince: 0 });
      },

      refreshCurrent() {
        const n = ++requests;
        const read = readCurrent(n);
        newestRead = read;
        return read;
      },

      tick(at = now()) {
        const s = get();
        if ((s.state === 'running' || s.state === 'preparing') && s.connected) {
          account.refreshIfStale(accountMaxAgeMs);
          if (Math.abs(at - anchorReadAt) >= anchorEveryMs) void s.refreshAnchor();
        }
        s.evaluateAlerts(at);
      },

      ackErrors() {
        set({ errorsAckAt: now() });
      },

      markAlertsRead() {
        if (get().unreadAlerts === 0) return;
        set({ unreadAlerts: 0 });
        keep();
      },

      async refreshAnchor() {
        anchorReadAt = now();
        try {
          const status = await api.anchorStatus();
          if (status && typeof status === 'object') setAnchor(mark(status));
        } catch {
          // the next tick tries again
        }
      },

      async updateAnchor(settings) {
        const status = await api.anchorSettings(settings);
        if (status && typeof status === 'object') setAnchor(mark(status));
      },

      async replyToComment(comment) {
        await api.anchorReply(comment.user, comment.text);
        repliedLocally.add(commentKey(comment));
        const anchor = get().anchor;
        if (anchor) setAnchor(mark(anchor));
      },

      evaluateAlerts(at = now()) {
        const s = get();
        const derived = deriveAlerts({
          connected: s.connected,
          disconnectedSince: s.disconnectedSince,
          state: s.state,
          paused: s.current?.paused === true,
          health: s.health,
          lastSpokenAt: s.lastSpokenAt,
          errors: s.errors,
          errorsAckAt: s.errorsAckAt,
          commentSource: commentSourceState(s.anchor),
          now: at,
          balance: account.balance(),
        });
        const { raise, codes } = criticalToRaise(derived, s.health, previousCodes);
        previousCodes = codes;
        s.raiseAlerts(raise, at);
      },

      raiseAlerts(alerts, at, notifyWith = notify) {
        const fresh = notListed(get().alerts, alerts);
        if (fresh.length === 0) return;
        for (const a of fresh) notifyWith({ code: a.code, title: notificationTitle, body: a.message });
        set((s) => ({
          alerts: mergeRecent(s.alerts, fresh, at, () => ++alertIds),
          unreadAlerts: s.unreadAlerts + fresh.length,
        }));
        keep();
      },

      onLiveEvent(fn) {
        eventListeners.add(fn);
        return () => {
          eventListeners.delete(fn);
        };
      },
      onScriptProgress(fn) {
        progressListeners.add(fn);
        return () => {
          progressListeners.delete(fn);
        };
      },
    };
  });
}

// The store as the page's readers see it: after a quiet spell (quietMs with nothing told) they
// hear of a change at once, else with the others that came meanwhile, all together when later
// calls back (for the page: on its next beat, in the frame the other beat-driven changes are
// drawn in). A live room's events come several a second and each redraw of the window costs a
// frame. While it has readers, what they read is the state they were last told of, whichever of
// them draws and why: a reader drawn between two tells (its own state changed, say) reads what the
// others show, never a later state beside their earlier one (the console's 正在播报, drawn on its
// alerts' own clock, showed the next product's sentence while 讲解中 still marked the one before).
export const quietViewMs = 1000;

export interface Pace {
  quietMs: number;
  later: (fn: () => void) => () => void;
  now?: () => number;
}

// A paced view; flush tells its readers at once of what is waiting for the next beat (an
// operator's own click is drawn on the answer, not a beat later).
export type PacedStore<T> = StoreApi<T> & { flush: () => void };

export function paced<T>(api: StoreApi<T>, { quietMs, later, now = () => performance.now() }: Pace): PacedStore<T> {
  const listeners = new Set<(state: T, previous: T) => void>();
  let unsubscribe: (() => void) | null = null;
  let cancel: (() => void) | null = null;
  let toldAt = -Infinity;
  let told = api.getState();
  const tell = () => {
    cancel = null;
    toldAt = now();
    const previous = told;
    told = api.getState();
    if (told === previous) return;
    for (const l of [...listeners]) l(told, previous);
  };
  const changed = () => {
    if (cancel !== null) return;
    const since = now() - toldAt;
    if (since >= quietMs || since < 0) tell();
    else cancel = later(tell);
  };
  return {
    ...api,
    getState: () => (unsubscribe ? told : api.getState()),
    flush() {
      if (!unsubscribe || (cancel === null && api.getState() === told)) return;
      cancel?.();
      tell();
    },
    subscribe(listener) {
      listeners.add(listener);
      if (!unsubscribe) {
        told = api.getState();
        unsubscribe = api.subscribe(changed);
      }
      return () => {
        listeners.delete(listener);
        if (listeners.size > 0 || !unsubscribe) return;
        unsubscribe();
        unsubscribe = null;
        cancel?.();
        cancel = null;
      };
    },
  };
}

// Starts the store, and starts it again on a "sidecar-ready" that finds it without a socket: its
// connection lookup gives up after some 20 s, and a server slower than that would otherwise leave
// the page without live events for its whole life. Returns the function that stops both.
export function runLiveStore(
  store: StoreApi<LiveState>,
  onReady: (fn: () => void) => () => void,
  report: (err: unknown) => void = (err) => console.error('连接 sidecar 失败:', err),
): () => void {
  const start = () => store.getState().init().catch(report);
  void start();
  const stopListening = onReady(() => {
    if (!store.getState().socket) void start();
  });
  return () => {
    stopListening();
    store.getState().teardown();
  };
}

export const liveStore = createLiveStore();
const liveView = paced(liveStore, { quietMs: quietViewMs, later: nextBeat });

// Draws what the live store holds now, without waiting for the next beat: after the answer to
// the operator's own control.
export const drawLiveNow = () => liveView.flush();

export function useLive<T>(select: (s: LiveState) => T): T {
  return useStore(liveView, select);
}

export const onScriptProgress = (fn: (payload: unknown) => void) => liveStore.getState().onScriptProgress(fn);
