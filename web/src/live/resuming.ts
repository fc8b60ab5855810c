// Whether the broadcast that died with the server is being brought back: a server that has just
// started holds it as its candidate (GET /api/live/autoresume), and the desktop program asks for
// the resume right after the server's hand-shake, trying for up to 20 s. Meanwhile the frame says
// so instead of "未开播". It stops saying so when the room is live again, when the resume was
// refused, or when the wait is over (a server nobody asks: a page outside the desktop program
// never waits).
import { useSyncExternalStore } from 'react';
import type { StoreApi } from 'zustand/vanilla';
import type { AutoResumeState } from '../types';
import { isLiveState } from './fold';

// The longest the frame says a resume is coming: the desktop program's tries and their answer.
export const resumeWaitMs = 25_000;

// The part of the live store this needs.
export interface ResumingStore {
  connected: boolean;
  state: string;
  onLiveEvent(fn: (event: { type?: unknown; payload?: unknown }) => void): () => void;
}

export interface ResumingDeps {
  autoResume: () => Promise<AutoResumeState>;
  // Whether anything will ask for the resume (only the desktop program does).
  asked: boolean;
  waitMs?: number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}

// Whether a live event says the resume was refused.
function refused(event: { type?: unknown; payload?: unknown }): boolean {
  if (event.type !== 'record' || typeof event.payload !== 'object' || event.payload === null) return false;
  const entry = (event.payload as { entry?: unknown }).entry;
  return typeof entry === 'object' && entry !== null && (entry as { kind?: unknown }).kind === 'autoresume.refused';
}

export interface Resuming {
  waiting(): boolean;
  subscribe(fn: () => void): () => void;
  stop(): void;
}

export function watchResuming<S extends ResumingStore>(
  store: StoreApi<S>,
  { autoResume, asked, waitMs = resumeWaitMs, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (t) => clearTimeout(t as ReturnType<typeof setTimeout>) }: ResumingDeps,
): Resuming {
  let waiting = false;
  let timer: unknown = null;
  let reads = 0;
  const listeners = new Set<() => void>();
  const set = (v: boolean) => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    if (v) timer = setTimer(() => set(false), waitMs);
    if (v === waiting) return;
    waiting = v;
    for (const fn of listeners) fn();
  };
  const read = () => {
    const mine = ++reads;
    autoResume().then(
      (s) => {
        if (mine !== reads) return;
        const st = store.getState();
        set(s?.candidate === true && s.enabled === true && st.connected && !isLiveState(st.state));
      },
      () => {
        // nothing known: nothing said
      },
    );
  };
  const stopEvents = store.getState().onLiveEvent((event) => {
    if (refused(event)) set(false);
  });
  const stopStore = store.subscribe((s, prev) => {
    if (!asked) return;
    if (s.connected && !prev.connected) read();
    if (isLiveState(s.state) || !s.connected) {
      reads++; // an answer under way is of no use now
      set(false);
    }
  });
  if (asked && store.getState().connected) read();
  return {
    waiting: () => waiting,
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    stop() {
      stopEvents();
      stopStore();
      set(false);
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
  };
}

// The page's one watcher, started with the live store (AppRoot).
let current: Resuming | null = null;
let unhook: () => void = () => {};
const readers = new Set<() => void>();
const tell = () => {
  for (const fn of readers) fn();
};

export function startResuming(r: Resuming): () => void {
  unhook();
  current = r;
  unhook = r.subscribe(tell);
  tell();
  return () => {
    r.stop();
    if (current !== r) return;
    unhook();
    unhook = () => {};
    current = null;
    tell();
  };
}

const subscribe = (fn: () => void) => {
  readers.add(fn);
  return () => {
    readers.delete(fn);
  };
};

export function useResuming(): boolean {
  return useSyncExternalStore(subscribe, () => current?.waiting() ?? false);
}
