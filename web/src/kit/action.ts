// How a page's controls run their requests and read what they show:
// - `useAction`: a control that starts a request is busy from the click until its answer; a
//   second start while busy does nothing, even in the same moment as the first (before the
//   page has drawn the control disabled); a failure frees it and goes to the error handler. A
//   success that leaves the page keeps it busy.
// - `serialQueue`: tasks that run one after another, in the order they were handed in.
// - `latestGate`: numbered requests, where only the answer to the newest one asked is taken.
// - `useRead`: a stored record read once per subject; until it was read (and after a failed
//   read) a form that edits it must not save, and the read's error stays on screen with a retry.
// - `useAlive`: whether the component is still on screen, so that an answer coming after it has
//   gone is dropped.
import { useCallback, useEffect, useRef, useState } from 'react';

// False once the component has gone (and again true if it comes back, as a component kept in
// memory does): the same function for the component's whole life.
export function useAlive(): () => boolean {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(() => alive.current, []);
}

export interface Action<A extends unknown[]> {
  busy: boolean;
  run: (...args: A) => Promise<void>;
  // Frees a control that a success left busy (`leaves`), for a page that stays on screen for
  // another subject (the same page for another room); a run under way is left alone.
  release: () => void;
}

export interface ActionOptions<R> {
  // Whether a success leaves the page (a save that goes on to the next step, a start that opens
  // the console): the control then stays busy, since the page may stay on screen a while yet
  // (the next one loading) and a click there must still do nothing. A function decides by the
  // run's outcome (what the action resolved to).
  leaves?: boolean | ((outcome: R) => boolean);
}

export function useAction<A extends unknown[], R = unknown>(
  fn: (...args: A) => Promise<R> | R,
  onError?: (err: unknown) => void,
  options: ActionOptions<R> = {},
): Action<A> {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const held = useRef(false);
  const alive = useAlive();
  const latest = useRef({ fn, onError, options });
  latest.current = { fn, onError, options };
  const run = useCallback(async (...args: A) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    let outcome: R;
    try {
      outcome = await latest.current.fn(...args);
    } catch (err) {
      running.current = false;
      if (!alive()) return;
      setBusy(false);
      const handle = latest.current.onError;
      if (handle) handle(err);
      else console.error(err);
      return;
    }
    const { leaves } = latest.current.options;
    if (typeof leaves === 'function' ? leaves(outcome) : leaves) {
      held.current = true;
      return;
    }
    running.current = false;
    if (alive()) setBusy(false);
  }, [alive]);
  const release = useCallback(() => {
    if (!held.current) return;
    held.current = false;
    running.current = false;
    if (alive()) setBusy(false);
  }, [alive]);
  return { busy, run, release };
}

// Settles after ms: an action that stays busy a while after its answer (a sound still playing)
// awaits it last.
export function holdFor(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms));
}

export interface SerialQueue {
  // Runs the task after every task handed in before it has ended (whatever their outcome).
  push<T>(task: () => Promise<T>): Promise<T>;
  // Tasks handed in and not yet ended.
  pending(): number;
}

export function serialQueue(): SerialQueue {
  let tail: Promise<unknown> = Promise.resolve();
  let waiting = 0;
  return {
    push<T>(task: () => Promise<T>): Promise<T> {
      waiting++;
      const run = tail.then(task).finally(() => {
        waiting--;
      });
      tail = run.catch(() => undefined);
      return run;
    },
    pending: () => waiting,
  };
}

export interface LatestGate {
  // The number of a request about to be sent; it becomes the newest.
  next(): number;
  // Whether the answer to that request is still the one to take.
  isLatest(ticket: number): boolean;
  // No answer asked so far is taken any more (the page closed or its subject changed).
  drop(): void;
}

export function latestGate(): LatestGate {
  let newest = 0;
  return {
    next: () => ++newest,
    isLatest: (ticket) => ticket === newest,
    drop: () => {
      newest++;
    },
  };
}

// One gate for the component's life; every answer is dropped once it has unmounted.
export function useLatestGate(): LatestGate {
  const gate = useRef<LatestGate | null>(null);
  if (gate.current === null) gate.current = latestGate();
  useEffect(() => {
    const g = gate.current!;
    return () => g.drop();
  }, []);
  return gate.current;
}

export type ReadStatus = 'reading' | 'read' | 'failed';

export interface Read<T> {
  status: ReadStatus;
  value: T | undefined;
  // The failed read's message; empty unless status is "failed".
  error: string;
  retry: () => void;
}

// Reads a record with `read` whenever `subject` changes (and on retry); an answer for an
// earlier subject or an earlier try is dropped.
export function useRead<T>(subject: string, read: () => Promise<T>, describe: (err: unknown) => string): Read<T> {
  const [state, setState] = useState<{ subject: string; status: ReadStatus; value: T | undefined; error: string }>({
    subject,
    status: 'reading',
    value: undefined,
    error: '',
  });
  const [tries, setTries] = useState(0);
  const gate = useLatestGate();
  const latest = useRef({ read, describe });
  latest.current = { read, describe };
  useEffect(() => {
    const ticket = gate.next();
    setState({ subject, status: 'reading', value: undefined, error: '' });
    let answer: Promise<T>;
    try {
      answer = latest.current.read();
    } catch (err) {
      answer = Promise.reject(err);
    }
    answer.then(
      (value) => {
        if (gate.isLatest(ticket)) setState({ subject, status: 'read', value, error: '' });
      },
      (err: unknown) => {
        if (gate.isLatest(ticket)) setState({ subject, status: 'failed', value: undefined, error: latest.current.describe(err) });
      },
    );
  }, [subject, tries, gate]);
  const retry = useCallback(() => setTries((n) => n + 1), []);
  // A subject just changed reads as still being read, never as the last subject's record.
  if (state.subject !== subject) return { status: 'reading', value: undefined, error: '', retry };
  return { status: state.status, value: state.value, error: state.error, retry };
}
