// What became of the lines the operator inserted. The server answers an insert at once and says
// nothing more when its line is spoken; a line that cannot be spoken shows only as an "error"
// event. A comment answer whose speech fails sends the same error text, followed at once by the
// comment's "comment" event with the status "failed"; so a speech failure is taken as the
// insert's when the next event is anything else (or nothing follows for a moment).

export const insertFilteredMessage = '插播内容未通过内容过滤，未播出';
export const replySpeechFailedPrefix = '互动回复TTS失败';
// How long a speech failure waits for a comment's outcome before it counts as the insert's.
export const insertSettleMs = 600;
// At most this many inserts are remembered (the oldest go first).
export const insertWatchLimit = 20;

export interface InsertWatch {
  // Texts sent and not yet heard nor failed, the oldest first.
  pending: string[];
  // A speech failure that may be a comment answer's, until the next event tells.
  suspect: string;
}

export interface InsertFailure {
  text: string;
  message: string;
}

export const emptyInsertWatch: InsertWatch = { pending: [], suspect: '' };

export function insertSent(w: InsertWatch, text: string): InsertWatch {
  const pending = [...w.pending, text];
  return { ...w, pending: pending.slice(Math.max(0, pending.length - insertWatchLimit)) };
}

// A send that failed: its text is no longer waited for.
export function insertUnsent(w: InsertWatch, text: string): InsertWatch {
  const at = w.pending.lastIndexOf(text);
  if (at < 0) return w;
  return { ...w, pending: [...w.pending.slice(0, at), ...w.pending.slice(at + 1)] };
}

function fail(w: InsertWatch, message: string): { watch: InsertWatch; failed: InsertFailure[] } {
  if (w.pending.length === 0) return { watch: w, failed: [] };
  return { watch: { ...w, pending: w.pending.slice(1) }, failed: [{ text: w.pending[0], message }] };
}

// The suspect, if any, is now the insert's.
export function insertSettled(w: InsertWatch): { watch: InsertWatch; failed: InsertFailure[] } {
  if (w.suspect === '') return { watch: w, failed: [] };
  return fail({ ...w, suspect: '' }, w.suspect);
}

const objectOf = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {});

export function insertEvent(w: InsertWatch, event: { type?: unknown; payload?: unknown }): { watch: InsertWatch; failed: InsertFailure[] } {
  if (w.pending.length === 0 && w.suspect === '') return { watch: w, failed: [] };
  const type = typeof event.type === 'string' ? event.type : '';
  if (type === 'comment' && w.suspect !== '' && objectOf(event.payload).status === 'failed') {
    return { watch: { ...w, suspect: '' }, failed: [] };
  }
  const settled = insertSettled(w);
  let watch = settled.watch;
  const failed = [...settled.failed];
  if (type === 'error' && typeof event.payload === 'string') {
    if (event.payload === insertFilteredMessage) {
      const f = fail(watch, event.payload);
      watch = f.watch;
      failed.push(...f.failed);
    } else if (event.payload.startsWith(replySpeechFailedPrefix) && watch.pending.length > 0) {
      watch = { ...watch, suspect: event.payload };
    }
  } else if (type === 'speaking.sentence') {
    const text = objectOf(event.payload).text;
    const at = typeof text === 'string' ? watch.pending.indexOf(text) : -1;
    // Inserts are spoken in the order they were sent: the ones before it are past too.
    if (at >= 0) watch = { ...watch, pending: watch.pending.slice(at + 1) };
  }
  return { watch, failed };
}
