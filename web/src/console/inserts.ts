// What became of the lines the operator inserted. The server answers an insert with the line's
// id ("insertId"); the clip of the line names it in its "speaking.sentence" (whatever the content
// filter made of its text), and a line that cannot be spoken comes back as "insert.failed" with
// that id and the reason. The server may speak or fail a line before its answer is read: what it
// says of an id not known yet is kept until the answer brings that id.

// At most this many lines (and early outcomes) are remembered, the oldest going first.
export const insertWatchLimit = 20;

interface Line {
  id: string;
  text: string;
}

// What the server said of a line before its id was known: heard (no failure) or failed (the reason).
interface Early {
  id: string;
  failure: string;
}

export interface InsertWatch {
  // Lines the server took, not yet heard nor failed, the oldest first.
  pending: Line[];
  early: Early[];
}

export interface InsertFailure {
  text: string;
  message: string;
}

export interface InsertStep {
  watch: InsertWatch;
  failed: InsertFailure[];
}

export const emptyInsertWatch: InsertWatch = { pending: [], early: [] };

const capped = <T>(xs: T[]): T[] => xs.slice(Math.max(0, xs.length - insertWatchLimit));

const objectOf = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {});
const idOf = (v: unknown): string => (typeof v === 'string' ? v : '');

// The server took the line with text under id (its answer to the post).
export function insertSent(w: InsertWatch, id: string, text: string): InsertStep {
  if (id === '') return { watch: w, failed: [] };
  const early = w.early.find((e) => e.id === id);
  if (early) {
    const watch = { ...w, early: w.early.filter((e) => e !== early) };
    return { watch, failed: early.failure === '' ? [] : [{ text, message: early.failure }] };
  }
  return { watch: { ...w, pending: capped([...w.pending, { id, text }]) }, failed: [] };
}

// A live event: a line heard or failed.
export function insertEvent(w: InsertWatch, event: { type?: unknown; payload?: unknown }): InsertStep {
  const payload = objectOf(event.payload);
  let id = '';
  let failure = '';
  if (event.type === 'speaking.sentence') {
    id = idOf(payload.insertId);
  } else if (event.type === 'insert.failed') {
    id = idOf(payload.insertId);
    failure = idOf(payload.reason) || '没有播出';
  }
  if (id === '') return { watch: w, failed: [] };
  const line = w.pending.find((l) => l.id === id);
  if (!line) return { watch: { ...w, early: capped([...w.early, { id, failure }]) }, failed: [] };
  const watch = { ...w, pending: w.pending.filter((l) => l !== line) };
  return { watch, failed: failure === '' ? [] : [{ text: line.text, message: failure }] };
}
