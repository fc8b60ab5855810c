// The automatic resumes of a broadcast that died with the server, in the bell: each resume once
// ("已自动复播 (第 N 次)…"), and the refusal at the cap once, loud (critical, with the beeps of a
// critical alert). The system notification of both is the desktop program's alone: it asked for
// the resume and has the server's answer first, whatever page is shown (one still reloading after
// the server's death too), so the page sends none. The server's death reloads the page, so the new
// page learns of a resume that came before its socket from the last resume's answer
// (GET /api/live/autoresume), and the tab's session storage keeps what was announced, so that
// neither a reload nor the two ways of hearing of it announce one twice.
import type { StoreApi } from 'zustand/vanilla';
import type { AutoResumeOutcome, AutoResumeState } from '../types';
import type { Alert } from './derive';
import type { NotifyRequest } from './notifier';

export const resumedCode = 'autoresume';
export const capCode = 'autoresume_cap';

export interface ResumeNotice {
  key: string; // one per resume (the new session), one per refusal (the session that died)
  alert: Alert;
  loud: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function resumed(sessionId: string, count: unknown, message: unknown): ResumeNotice | null {
  if (!sessionId) return null;
  const text = str(message) || (typeof count === 'number' ? `已自动复播 (第 ${count} 次)` : '已自动复播');
  return { key: `resumed:${sessionId}`, alert: { level: 'warn', code: resumedCode, message: text }, loud: false };
}

function refusedAtCap(sessionId: string, message: unknown): ResumeNotice | null {
  if (!sessionId) return null;
  const text = str(message) || '自动复播次数已到上限，直播已停止，请手动开播';
  return { key: `cap:${sessionId}`, alert: { level: 'critical', code: capCode, message: text }, loud: true };
}

// What a live "record" event announces: the first entries of a resumed session, or the refusal
// kept in the record of the session that died. Other refusals are not shown.
export function noticeOfEvent(event: { type?: unknown; payload?: unknown }): ResumeNotice | null {
  if (event.type !== 'record' || typeof event.payload !== 'object' || event.payload === null) return null;
  const { sessionId, entry } = event.payload as { sessionId?: unknown; entry?: unknown };
  if (typeof entry !== 'object' || entry === null) return null;
  const { kind, detail } = entry as { kind?: unknown; detail?: unknown };
  const d = (typeof detail === 'object' && detail !== null ? detail : {}) as Record<string, unknown>;
  if (kind === 'autoresume') return resumed(str(sessionId), d.count, d.message);
  if (kind === 'autoresume.refused' && d.code === 'cap') return refusedAtCap(str(sessionId), d.message);
  return null;
}

// What the last resume's answer announces, for a page that was not listening when it came.
export function noticeOfLast(last: AutoResumeOutcome | null | undefined): ResumeNotice | null {
  if (typeof last !== 'object' || last === null) return null;
  if (last.code === 'resumed') return resumed(str(last.sessionId), last.count, last.message);
  if (last.code === 'cap') return refusedAtCap(str(last.previousSessionId), last.message);
  return null;
}

// What was announced in this tab.
export interface AnnouncedMemory {
  has(key: string): boolean;
  add(key: string): void;
}

export const announcedKey = 'quillon.live.announced';
export const announcedLimit = 20;

export function announcedMemory(storage: () => Storage | undefined = () => globalThis.sessionStorage): AnnouncedMemory {
  // Kept here too, so that a tab without storage still announces each one once while it lives.
  const seen = new Set<string>();
  const stored = (): string[] => {
    try {
      const v = JSON.parse(storage()?.getItem(announcedKey) ?? '[]') as unknown;
      return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
    } catch {
      return [];
    }
  };
  return {
    has: (key) => seen.has(key) || stored().includes(key),
    add(key) {
      seen.add(key);
      try {
        storage()?.setItem(announcedKey, JSON.stringify([...stored().filter((k) => k !== key), key].slice(-announcedLimit)));
      } catch {
        // no storage: a reload may announce it again
      }
    },
  };
}

// Whether a notice is to be raised now: not yet announced (and then it counts as announced).
export function announceOnce(memory: AnnouncedMemory, notice: ResumeNotice | null): notice is ResumeNotice {
  if (!notice || memory.has(notice.key)) return false;
  memory.add(notice.key);
  return true;
}

// The part of the live store this needs.
export interface ResumeStore {
  connected: boolean;
  onLiveEvent(fn: (event: { type?: unknown; payload?: unknown }) => void): () => void;
}

export interface ResumeDeps {
  autoResume: () => Promise<AutoResumeState>;
  // Raises into the bell (the alert store's raiseAlerts).
  raise(alerts: Alert[], at: number, notifyWith?: (n: NotifyRequest) => unknown): void;
  memory: AnnouncedMemory;
  // The beeps of the loud refusal (in place of the alert store's notifier, which would send the system
  // notification too).
  beep: () => unknown;
  now?: () => number;
}

// Announces the resumes the live store hears of, and the last one's answer each time the
// socket opens (a new page, or a new server). Returns the function that stops it.
export function watchResumes<S extends ResumeStore>(store: StoreApi<S>, { autoResume, raise, memory, beep, now = Date.now }: ResumeDeps): () => void {
  const announce = (notice: ResumeNotice | null) => {
    if (!announceOnce(memory, notice)) return;
    raise([notice.alert], now(), () => {
      if (notice.loud) beep();
    });
  };
  const readLast = () => {
    autoResume().then(
      (state) => announce(noticeOfLast(state?.last)),
      () => {
        // the next opening asks again
      },
    );
  };
  const stopEvents = store.getState().onLiveEvent((event) => announce(noticeOfEvent(event)));
  const stopStore = store.subscribe((s, prev) => {
    if (s.connected && !prev.connected) readLast();
  });
  if (store.getState().connected) readLast();
  return () => {
    stopEvents();
    stopStore();
  };
}
