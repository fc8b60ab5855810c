// How live events and snapshots of the live loop fold into the live store's fields. Pure: the
// store applies the fields and carries out the follow-ups.
import type { Current, Health } from '../types';
import { clockText } from './clock';

export const logLimit = 200;
export const errorLimit = 50;

export interface LiveError {
  at: number;
  message: string;
}

export interface LiveFields {
  state: string;
  currentSentence: string;
  queueSize: number;
  log: string[];
  health: Health | null;
  lastSpokenAt: number;
  errors: LiveError[];
  errorsAckAt: number;
  current: Current | null;
  // The product whose script line was last heard starting in this broadcast ("" before any).
  heardProductId: string;
  // The product of the clip that started last ("" for a clip of no product: an answer, an
  // inserted line; and while nothing was heard).
  sentenceProductId: string;
  // The "state" events told over the page's life: a place in the socket's order. The server
  // tells one once it has taken a focus, behind every line that began before it.
  statesTold: number;
  // statesTold when the heard product's line was told.
  heardAtState: number;
}

export const initialFields: LiveFields = {
  state: 'idle',
  currentSentence: '',
  queueSize: 0,
  log: [],
  health: null,
  lastSpokenAt: 0,
  errors: [],
  errorsAckAt: 0,
  current: null,
  heardProductId: '',
  sentenceProductId: '',
  statesTold: 0,
  heardAtState: 0,
};

// The folded fields of a state that holds more (the store's).
export function fieldsOf(s: LiveFields): LiveFields {
  return {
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
    statesTold: s.statesTold,
    heardAtState: s.heardAtState,
  };
}

// Whether the loop is on air: preparing or running (a room that is stopping is no longer live).
export function isLiveState(state: string): boolean {
  return state === 'running' || state === 'preparing';
}

// A health value, or null for anything that is not one.
export function readHealth(v: unknown): Health | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (o.level !== 'ok' && o.level !== 'warn' && o.level !== 'critical') return null;
  return {
    level: o.level,
    code: typeof o.code === 'string' ? o.code : '',
    message: typeof o.message === 'string' ? o.message : '',
    since: typeof o.since === 'number' && Number.isFinite(o.since) ? o.since : 0,
  };
}

export function sameHealth(a: Health | null, b: Health | null): boolean {
  if (a === null || b === null) return a === b;
  return a.level === b.level && a.code === b.code && a.message === b.message && a.since === b.since;
}

// The live broadcast of two snapshots is the same: the same segments, start and count.
export function sameBroadcast(a: Current['broadcast'] | undefined, b: Current['broadcast'] | undefined): boolean {
  if (!a || !b) return !a === !b;
  return (
    a.id === b.id &&
    a.startedAt === b.startedAt &&
    a.status === b.status &&
    a.sentences === b.sentences &&
    a.resumes === b.resumes &&
    a.sessionIds.join('\n') === b.sessionIds.join('\n')
  );
}

export function sameCurrent(a: Current | null, b: Current | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.state === b.state &&
    a.roomId === b.roomId &&
    a.sessionId === b.sessionId &&
    a.productId === b.productId &&
    a.hostId === b.hostId &&
    a.paused === b.paused &&
    a.startedAt === b.startedAt &&
    a.sentences === b.sentences &&
    sameHealth(readHealth(a.health), readHealth(b.health)) &&
    sameBroadcast(a.broadcast, b.broadcast)
  );
}

export function payloadText(payload: unknown): string {
  if (typeof payload === 'string') return payload;
  try {
    const text = JSON.stringify(payload);
    return text === undefined ? String(payload) : text;
  } catch {
    return String(payload);
  }
}

// What the store does after an event's fields are set.
export interface FollowUps {
  scriptProgress?: { payload: unknown }; // a "script.progress" payload for its listeners
  primeNotifications: boolean;
  refreshCurrent: boolean;
  refreshAnchor: boolean; // a comment's outcome: the anchor status (recent comments) is read at once
  evaluateAlerts: boolean;
  endedUnexpectedly: boolean;
}

export function appendCapped<T>(list: T[], item: T, limit: number): T[] {
  const out = list.length >= limit ? list.slice(list.length - limit + 1) : list.slice();
  out.push(item);
  return out;
}

export function applyEvent(
  prev: LiveFields,
  event: { type?: unknown; payload?: unknown },
  now: number,
): { fields: LiveFields; follow: FollowUps } {
  const type = typeof event.type === 'string' ? event.type : '';
  const payload = event.payload;
  const f: LiveFields = { ...prev };
  const follow: FollowUps = {
    primeNotifications: false,
    refreshCurrent: false,
    refreshAnchor: false,
    evaluateAlerts: false,
    endedUnexpectedly: false,
  };
  switch (type) {
    case 'state': {
      const next = payloadText(payload);
      f.state = next;
      f.statesTold = prev.statesTold + 1;
      if (next === 'preparing' && prev.state !== 'preparing') {
        f.errors = [];
        f.errorsAckAt = 0;
        f.health = null;
        f.currentSentence = '';
        f.queueSize = 0;
        f.lastSpokenAt = 0;
        f.heardProductId = '';
        f.sentenceProductId = '';
      }
      if (next === 'running' && prev.state !== 'running') f.lastSpokenAt = now;
      if (!isLiveState(next)) {
        f.currentSentence = '';
        f.queueSize = 0;
        f.heardProductId = '';
        f.sentenceProductId = '';
      }
      follow.primeNotifications = next === 'preparing' && prev.state !== 'preparing';
      follow.refreshCurrent = true;
      follow.evaluateAlerts = true;
      follow.endedUnexpectedly = next === 'idle' && prev.state === 'running';
      break;
    }
    case 'speaking.sentence': {
      const p = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
      if (typeof p.text === 'string' && p.text !== '') f.currentSentence = p.text;
      if (typeof p.queueSize === 'number') f.queueSize = p.queueSize;
      // A line of no product (an answer, an inserted line) leaves the heard product as it was.
      if (typeof p.productId === 'string' && p.productId !== '') {
        f.heardProductId = p.productId;
        f.heardAtState = prev.statesTold;
      }
      if (typeof p.text === 'string' && p.text !== '') f.sentenceProductId = typeof p.productId === 'string' ? p.productId : '';
      f.lastSpokenAt = now;
      break;
    }
    case 'queue': {
      const p = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
      if (typeof p.queueSize === 'number' && p.queueSize !== prev.queueSize) f.queueSize = p.queueSize;
      if (p.type === 'sentence.end') f.lastSpokenAt = now;
      break;
    }
    case 'health': {
      const h = readHealth(payload);
      if (!sameHealth(h, prev.health)) f.health = h;
      follow.evaluateAlerts = true;
      break;
    }
    case 'error':
      f.errors = appendCapped(prev.errors, { at: now, message: payloadText(payload) }, errorLimit);
      break;
    case 'script.progress':
      follow.scriptProgress = { payload };
      break;
    case 'live.product':
    case 'session.updated':
      follow.refreshCurrent = true;
      break;
    case 'comment':
      follow.refreshAnchor = true;
      break;
  }
  // An inserted line's failure is logged by its "error" (the console shows it beside its box);
  // the broadcast's record has a timeline of its own.
  if (type !== 'queue' && type !== 'insert.failed' && type !== 'record') {
    f.log = appendCapped(prev.log, `${clockText(now)} [${type}] ${payloadText(payload)}`, logLimit);
  }
  return { fields: f, follow };
}

// Folds an answer of GET /api/live/current into the fields (the stored objects stay when the
// answer equals them field by field).
export function foldCurrent(prev: LiveFields, answer: Current, now: number): LiveFields {
  const f: LiveFields = { ...prev };
  if (!sameCurrent(prev.current, answer)) f.current = answer;
  f.state = typeof answer.state === 'string' ? answer.state : prev.state;
  const h = readHealth(answer.health);
  if (!sameHealth(h, prev.health)) f.health = h;
  if (!isLiveState(f.state)) {
    f.currentSentence = '';
    f.queueSize = 0;
    f.heardProductId = '';
    f.sentenceProductId = '';
  }
  if (
    f.state === 'running' &&
    (prev.state !== 'running' || prev.lastSpokenAt === 0 || (prev.current?.paused === true && !answer.paused))
  ) {
    f.lastSpokenAt = now;
  }
  return f;
}
