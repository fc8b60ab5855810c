import { describe, expect, it } from 'vitest';
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { AutoResumeOutcome } from '../types';
import { announcedMemory, noticeOfEvent, noticeOfLast, watchResumes, type ResumeStore } from './resumes';

const resumedMessage = (n: number) => `已自动复播 (第 ${n} 次)：程序异常退出后已恢复直播`;
const capMessage = '15 分钟内已自动复播 3 次，不再自动复播，直播已停止：程序反复异常退出，请查看日志找出原因后手动开播';

const resumeEntry = (session: string, previous: string, n: number) => ({
  type: 'record',
  payload: {
    sessionId: session,
    entry: { seq: 2, at: 1, endAt: 0, kind: 'autoresume', detail: { previousSessionId: previous, count: n, reason: 'server-died', message: resumedMessage(n) } },
  },
});
const refusalEntry = (session: string, code: string, message: string) => ({
  type: 'record',
  payload: { sessionId: session, entry: { seq: 9, at: 1, endAt: 0, kind: 'autoresume.refused', detail: { code, message, reason: 'server-died' } } },
});
const last = (over: Partial<AutoResumeOutcome>): AutoResumeOutcome => ({
  code: 'resumed',
  message: resumedMessage(1),
  reason: 'server-died',
  roomId: 'r1',
  sessionId: 's2',
  previousSessionId: 's1',
  count: 1,
  at: 1,
  ...over,
});

describe('what a resume announces', () => {
  it.each([
    ['a resumed session\'s entry', resumeEntry('s2', 's1', 1), { key: 'resumed:s2', level: 'warn', message: resumedMessage(1), loud: false }],
    ['the refusal at the cap', refusalEntry('s1', 'cap', capMessage), { key: 'cap:s1', level: 'critical', message: capMessage, loud: true }],
    ['another refusal', refusalEntry('s1', 'time_up', '上一场直播的最长直播时长已用完，不自动复播'), null],
    ['another entry', { type: 'record', payload: { sessionId: 's2', entry: { seq: 1, at: 1, endAt: 0, kind: 'start', detail: { by: 'auto' } } } }, null],
    ['another event', { type: 'state', payload: 'running' }, null],
    ['a payload without an entry', { type: 'record', payload: { sessionId: 's2' } }, null],
  ])('%s', (_name, event, want) => {
    const n = noticeOfEvent(event);
    expect(n && { key: n.key, level: n.alert.level, message: n.alert.message, loud: n.loud }).toEqual(want);
  });

  // The answer names the same resume as the event does: the new session, or the one that died.
  it.each([
    ['resumed', last({}), 'resumed:s2'],
    ['at the cap', last({ code: 'cap', sessionId: '', message: capMessage, count: 3 }), 'cap:s1'],
    ['refused otherwise', last({ code: 'not_unexpected', sessionId: '' }), null],
    ['none yet', null, null],
  ])('the last answer %s', (_name, answer, key) => {
    expect(noticeOfLast(answer)?.key ?? null).toBe(key);
  });
});

// A tab's session storage, kept across the page's reloads.
function tabStorage(): Storage {
  const m = new Map<string, string>();
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, v),
    removeItem: (k) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() {
      return m.size;
    },
  };
}

type Step = ['event', { type: string; payload: unknown }] | ['open', AutoResumeOutcome | null] | ['reload'];

// What the operator heard of a raised alert: the system notification (and beeps) of the alert
// store's notifier, only the beeps, or nothing beside the bell.
type Heard = 'notification' | 'beeps' | 'bell only';

// One page after another on the same tab: what each raised, as [code, what was heard].
async function run(steps: Step[], storage: () => Storage | undefined) {
  const raised: [string, Heard][] = [];
  let heard: Heard = 'bell only';
  let page: { store: StoreApi<ResumeStore>; listeners: Set<(e: { type?: unknown; payload?: unknown }) => void>; last: AutoResumeOutcome | null } | null = null;
  const load = () => {
    const listeners = new Set<(e: { type?: unknown; payload?: unknown }) => void>();
    const store = createStore<ResumeStore>()(() => ({
      connected: false,
      onLiveEvent: (fn) => {
        listeners.add(fn);
        return () => listeners.delete(fn);
      },
    }));
    const p: NonNullable<typeof page> = { store, listeners, last: null };
    watchResumes(store, {
      autoResume: async () => ({ candidate: false, enabled: true, code: 'live', message: '', sessionId: '', roomId: '', resumes: 0, last: p.last }),
      // As the alert store does: each alert through notifyWith, else through its notifier.
      raise: (alerts, _at, notifyWith) => {
        for (const a of alerts) {
          heard = 'bell only';
          (notifyWith ?? (() => (heard = 'notification')))({ code: a.code, title: 'Tovanne Dari 直播异常', body: a.message });
          raised.push([a.code, heard]);
        }
      },
      memory: announcedMemory(storage),
      beep: () => (heard = 'beeps'),
    });
    page = p;
  };
  load();
  for (const step of steps) {
    if (step[0] === 'reload') load();
    else if (step[0] === 'event') for (const fn of page!.listeners) fn(step[1]);
    else {
      page!.last = step[1];
      page!.store.setState({ connected: false });
      page!.store.setState({ connected: true });
      await new Promise((r) => setTimeout(r, 0)); // the read's answer handled
    }
  }
  return raised;
}

// The desktop program sends the system notification of every resume and of the refusal at the
// cap: the page keeps the bell entry and the cap's beeps, and sends none.
describe('each resume once, across reloads', () => {
  it.each<[string, Step[], [string, Heard][]]>([
    ['heard live, then in the answer at the next opening', [['event', resumeEntry('s2', 's1', 1)], ['open', last({})]], [['autoresume', 'bell only']]],
    ['in the answer after a reload, then again after another', [['reload'], ['open', last({})], ['reload'], ['open', last({})]], [['autoresume', 'bell only']]],
    ['the answer first, then its entry on the socket', [['open', last({})], ['event', resumeEntry('s2', 's1', 1)]], [['autoresume', 'bell only']]],
    [
      'two resumes of one broadcast',
      [['event', resumeEntry('s2', 's1', 1)], ['reload'], ['open', last({ sessionId: 's3', previousSessionId: 's2', count: 2, message: resumedMessage(2) })]],
      [['autoresume', 'bell only'], ['autoresume', 'bell only']],
    ],
    [
      'the cap, loud, once',
      [['event', refusalEntry('s4', 'cap', capMessage)], ['reload'], ['open', last({ code: 'cap', sessionId: '', previousSessionId: 's4', message: capMessage })]],
      [['autoresume_cap', 'beeps']],
    ],
    ['other refusals, never', [['event', refusalEntry('s1', 'disabled', '已关闭')], ['open', last({ code: 'time_up', sessionId: '' })]], []],
  ])('%s', async (_name, steps, want) => {
    const storage = tabStorage();
    expect(await run(steps, () => storage)).toEqual(want);
  });

  it('a tab without storage still announces each once while the page lives', async () => {
    const broken = () => {
      throw new Error('no storage');
    };
    expect(await run([['event', resumeEntry('s2', 's1', 1)], ['open', last({})], ['open', last({})]], broken)).toEqual([['autoresume', 'bell only']]);
  });
});
