import { describe, expect, it } from 'vitest';
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { AutoResumeState } from '../types';
import { watchResuming, type ResumingStore } from './resuming';

type Listener = (event: { type?: unknown; payload?: unknown }) => void;
interface Fake extends ResumingStore {
  listeners: Set<Listener>;
}

function fakeStore(): StoreApi<Fake> {
  const listeners = new Set<Listener>();
  return createStore<Fake>()(() => ({
    connected: false,
    state: 'idle',
    listeners,
    onLiveEvent(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  }));
}

const answer = (over: Partial<AutoResumeState>): AutoResumeState => ({
  candidate: true,
  enabled: true,
  code: 'ready',
  message: '',
  sessionId: 's1',
  roomId: 'r1',
  resumes: 0,
  last: null,
  ...over,
});

// Timers the test fires by hand.
function timers() {
  const pending = new Map<number, () => void>();
  let n = 0;
  return {
    setTimer: (fn: () => void, _ms: number) => {
      pending.set(++n, fn);
      return n;
    },
    clearTimer: (t: unknown) => void pending.delete(t as number),
    fireAll: () => {
      const fns = [...pending.values()];
      pending.clear();
      for (const fn of fns) fn();
    },
    count: () => pending.size,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the wait for an automatic resume', () => {
  it.each([
    ['a candidate the desktop program will ask for', answer({}), true, true],
    ['resuming switched off', answer({ candidate: false, enabled: false, code: 'disabled' }), true, false],
    ['nothing died with the server', answer({ candidate: false, code: 'not_unexpected' }), true, false],
    ['refused at the cap', answer({ candidate: false, code: 'cap' }), true, false],
    ['outside the desktop program (nobody asks)', answer({}), false, false],
  ])('%s', async (_, state, asked, want) => {
    const store = fakeStore();
    const t = timers();
    const r = watchResuming(store, { autoResume: async () => state, asked, ...t });
    store.setState({ connected: true });
    await settle();
    expect(r.waiting()).toBe(want);
    r.stop();
  });

  it.each([
    ['the room live again', (s: StoreApi<Fake>) => s.setState({ state: 'preparing' })],
    ['the socket gone', (s: StoreApi<Fake>) => s.setState({ connected: false })],
    ['the refusal told', (s: StoreApi<Fake>) => s.getState().listeners.forEach((fn) => fn({ type: 'record', payload: { sessionId: 's1', entry: { kind: 'autoresume.refused', detail: {} } } }))],
  ])('ends with %s', async (_, end) => {
    const store = fakeStore();
    const t = timers();
    const r = watchResuming(store, { autoResume: async () => answer({}), asked: true, ...t });
    const seen: boolean[] = [];
    r.subscribe(() => seen.push(r.waiting()));
    store.setState({ connected: true });
    await settle();
    expect(r.waiting()).toBe(true);
    end(store);
    expect(r.waiting()).toBe(false);
    expect(seen).toEqual([true, false]);
    expect(t.count()).toBe(0);
  });

  it('ends when the wait is over', async () => {
    const store = fakeStore();
    const t = timers();
    const r = watchResuming(store, { autoResume: async () => answer({}), asked: true, ...t });
    store.setState({ connected: true });
    await settle();
    expect(t.count()).toBe(1);
    t.fireAll();
    expect(r.waiting()).toBe(false);
  });

  it('takes no answer that comes after the room is live again', async () => {
    const store = fakeStore();
    const t = timers();
    let release: (s: AutoResumeState) => void = () => {};
    const r = watchResuming(store, { autoResume: () => new Promise((res) => (release = res)), asked: true, ...t });
    store.setState({ connected: true });
    store.setState({ state: 'running' });
    release(answer({}));
    await settle();
    expect(r.waiting()).toBe(false);
  });
});
