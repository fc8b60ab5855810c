// The scripts step's state as one record, and how each answer, each "script.progress" event, the
// poll and each edit of a product's lines fold into it; the follow-up of an event is the products
// to ask the server to write again. Pure: the step's hook (./useScriptsStep) sends the requests,
// keeps the record and asks again; the rules it applies are ./rules'.
import { patched, type Folded } from '../kit/fold';
import { sameValue } from '../kit/unsaved';
import type { RoomProductView, RoomScriptLine } from '../types';
import { askAgain, scriptsSummary, settledByPoll, signatureOf, type DraftLine, type GenStatus, type ScriptLength, type ScriptsSummary } from './rules';

// How often the step looks at the stored lines while something is being written.
export const scriptPollMs = 10_000;

export type Scripts = Record<string, RoomScriptLine[]>;

export interface ScriptsFields {
  scripts: Scripts | null; // the stored lines by product, null until first read
  status: Record<string, GenStatus>; // the products being written, or whose writing failed
  reasons: Record<string, string>; // why a product's writing failed
  drafts: Record<string, DraftLine[]>; // the products whose lines are being edited
  selected: string; // the product shown
  editing: number | null; // the line of the shown product in its text field
  playing: { productId: string; index: number } | null;
  error: string;
  length: ScriptLength;
  // Each product's stored lines when its writing was asked for: the poll settles a product whose
  // lines are other ones.
  signatures: Record<string, string>;
  // Products refused while the room's job was running, to ask for again once it has ended.
  waiting: string[];
  lastProgress: number; // when the last progress event of this room came
}

export function initialScripts(selected: string, length: ScriptLength): ScriptsFields {
  return {
    scripts: null,
    status: {},
    reasons: {},
    drafts: {},
    selected,
    editing: null,
    playing: null,
    error: '',
    length,
    signatures: {},
    waiting: [],
    lastProgress: 0,
  };
}

export type ScriptsEvent =
  | { type: 'asked'; ids: string[] }
  // refused: the room already writes (the running job or the poll settles those it writes; the
  // others are asked for again when it has ended).
  | { type: 'askFailed'; ids: string[]; message: string; refused: boolean }
  | { type: 'progress'; productId: string; error: string; ended: boolean; now: number }
  // The newest read's lines.
  | { type: 'read'; scripts: Scripts }
  // The poll's, which also settles the products with new lines.
  | { type: 'polled'; scripts: Scripts; now: number }
  | { type: 'error'; message: string }
  | { type: 'length'; length: ScriptLength }
  | { type: 'select'; productId: string }
  | { type: 'addLine'; productId: string }
  | { type: 'editLine'; productId: string; index: number }
  | { type: 'lineText'; productId: string; index: number; text: string }
  | { type: 'deleteLine'; productId: string; index: number }
  | { type: 'discard'; productId: string }
  | { type: 'saved'; productId: string; lines: RoomScriptLine[] }
  // The shown product's save went through: its field closes and the error goes.
  | { type: 'savedShown' }
  | { type: 'playing'; at: { productId: string; index: number } | null };

// What the step does after an event: the products to ask for again (null: none asked).
export interface ScriptsFollow {
  ask: string[] | null;
}

export function without<T>(map: Record<string, T>, ids: readonly string[]): Record<string, T> {
  const next = { ...map };
  for (const id of ids) delete next[id];
  return next;
}

const each = <T>(ids: readonly string[], value: T): Record<string, T> => Object.fromEntries(ids.map((id) => [id, value]));

// A product's stored lines as a draft.
export const storedDraft = (scripts: Scripts | null, id: string): DraftLine[] => (scripts?.[id] ?? []).map((l) => ({ type: l.type, text: l.text }));

const draftOf = (f: ScriptsFields, id: string): DraftLine[] => f.drafts[id] ?? storedDraft(f.scripts, id);
const withDraft = (f: ScriptsFields, id: string, lines: DraftLine[], editing: number | null): ScriptsFields =>
  patched(f, { drafts: { ...f.drafts, [id]: lines }, editing });

function settle(f: ScriptsFields, again: string[]): Folded<ScriptsFields, ScriptsFollow> {
  return { fields: patched(f, { waiting: [] }), follow: { ask: askAgain(again, f.status) } };
}

const none = (fields: ScriptsFields): Folded<ScriptsFields, ScriptsFollow> => ({ fields, follow: { ask: null } });

export function foldScripts(f: ScriptsFields, e: ScriptsEvent): Folded<ScriptsFields, ScriptsFollow> {
  switch (e.type) {
    case 'asked':
      return none(
        patched(f, {
          signatures: { ...f.signatures, ...Object.fromEntries(e.ids.map((id) => [id, signatureOf(f.scripts?.[id])])) },
          status: { ...f.status, ...each(e.ids, 'generating' as const) },
          reasons: without(f.reasons, e.ids),
        }),
      );
    case 'askFailed':
      if (e.refused) return none(patched(f, { waiting: [...f.waiting, ...e.ids] }));
      return none(
        patched(f, {
          status: { ...f.status, ...each(e.ids, 'failed' as const) },
          reasons: { ...f.reasons, ...each(e.ids, e.message) },
          error: e.message,
        }),
      );
    case 'progress': {
      const g = e.error
        ? patched(f, { lastProgress: e.now, status: { ...f.status, [e.productId]: 'failed' }, reasons: { ...f.reasons, [e.productId]: e.error } })
        : patched(f, { lastProgress: e.now, status: without(f.status, [e.productId]) });
      if (!e.ended || g.waiting.length === 0) return none(g);
      return settle(
        g,
        g.waiting.filter((id) => id !== e.productId),
      );
    }
    case 'read':
      return none(patched(f, { scripts: e.scripts }));
    case 'polled': {
      const done = settledByPoll(f.status, f.signatures, e.scripts);
      const status = done.length ? without(f.status, done.filter((id) => f.status[id] === 'generating')) : f.status;
      const g = patched(f, { scripts: e.scripts, status });
      // A job's end that went unseen (no progress for a whole poll): those still waiting are
      // asked for again (refused again while a job still runs).
      if (e.now - g.lastProgress < scriptPollMs) return none(g);
      return settle(
        g,
        g.waiting.filter((id) => !done.includes(id)),
      );
    }
    case 'error':
      return none(patched(f, { error: e.message }));
    case 'length':
      return none(patched(f, { length: e.length }));
    case 'select':
      return none(patched(f, { selected: e.productId, editing: null }));
    case 'addLine': {
      const lines = draftOf(f, e.productId);
      return none(withDraft(f, e.productId, [...lines, { type: '卖点', text: '' }], lines.length));
    }
    case 'editLine':
      return none(withDraft(f, e.productId, draftOf(f, e.productId), e.index));
    case 'lineText':
      return none(
        withDraft(
          f,
          e.productId,
          draftOf(f, e.productId).map((x, j) => (j === e.index ? { ...x, text: e.text } : x)),
          f.editing,
        ),
      );
    case 'deleteLine':
      return none(
        withDraft(
          f,
          e.productId,
          draftOf(f, e.productId).filter((_, j) => j !== e.index),
          null,
        ),
      );
    case 'discard':
      return none(patched(f, { drafts: without(f.drafts, [e.productId]), editing: null }));
    case 'saved':
      return none(patched(f, { scripts: { ...(f.scripts ?? {}), [e.productId]: e.lines }, drafts: without(f.drafts, [e.productId]) }));
    case 'savedShown':
      return none(patched(f, { editing: null, error: '' }));
    case 'playing':
      return none(patched(f, { playing: e.at }));
  }
}

// What the step shows of the fields for the room's products.
export interface ScriptsView {
  productIds: string[];
  summary: ScriptsSummary;
  current: RoomProductView | undefined; // the product shown
  lines: DraftLine[]; // its lines: its draft, or the stored ones
  busy: boolean; // something is being written
  // The products whose draft differs from their stored lines: their edits are unsaved.
  changed: Set<string>;
  shownChanged: boolean;
  canGoOn: boolean; // every product has lines, nothing is being written nor edited
}

export function scriptsView(f: ScriptsFields, products: readonly RoomProductView[]): ScriptsView {
  const productIds = products.map((p) => p.id);
  const current = products.find((p) => p.id === f.selected) ?? products[0];
  const busy = Object.values(f.status).includes('generating');
  const changed = new Set(
    Object.entries(f.drafts)
      .filter(([id, d]) => !sameValue(d, storedDraft(f.scripts, id)))
      .map(([id]) => id),
  );
  return {
    productIds,
    summary: scriptsSummary(productIds, f.scripts ?? {}),
    current,
    lines: current ? draftOf(f, current.id) : [],
    busy,
    changed,
    shownChanged: current !== undefined && changed.has(current.id),
    canGoOn: products.length > 0 && products.every((p) => (f.scripts?.[p.id]?.length ?? 0) > 0) && !busy && Object.keys(f.drafts).length === 0,
  };
}
