// Which product row of the live console carries "讲解中": what the audience hears, not what the
// server has queued (the speaking loop writes and queues a product's lines while the one before
// is still being spoken).

export interface MarkInput {
  // The product the operator just asked for with "讲这个", until its first line is heard; "".
  asked: string;
  // The product whose script line was last heard starting; "" before any in this broadcast.
  heard: string;
  // The product the server's snapshot names (the one whose lines were queued last).
  queued: string;
}

export function markedProduct({ asked, heard, queued }: MarkInput): string {
  return asked || heard || queued;
}

// A product asked for with "讲这个": which it is, what was heard when it was asked (and until the
// server took the request), when, and whether the server has taken it.
export interface Ask {
  id: string;
  heardBefore: string;
  at: number;
  taken: boolean;
}

// How long an asked product keeps the mark without a line of it heard: time enough for its lines
// to be written on the spot and spoken.
export const askHoldMs = 60_000;

export const askFor = (id: string, heard: string, now: number): Ask => ({ id, heardBefore: heard, at: now, taken: false });

// The server has answered the request: what is heard from now on was queued after it.
export const askTaken = (ask: Ask): Ask => ({ ...ask, taken: true });

// Whether a and b are the one request (the ask changes as lines are heard before it is taken).
export const sameAsk = (a: Ask | null, b: Ask | null): boolean => a !== null && b !== null && a.id === b.id && a.at === b.at;

// The asked product keeps the mark until its first line is heard, and no longer than that: the
// loop heard on another product since the server took the request (the asked one could not be
// spoken and was passed over) or the hold run out, it falls back to the product heard. A line of
// another product heard before the server took the request began before it (on a busy machine
// the request may take a while): it changes nothing.
export function stillAsked(ask: Ask | null, heard: string, now: number): Ask | null {
  if (!ask || heard === ask.id) return null;
  if (heard !== '' && heard !== ask.heardBefore) {
    if (ask.taken) return null;
    ask = { ...ask, heardBefore: heard };
  }
  return now - ask.at >= askHoldMs ? null : ask;
}

// The product the console says it is switching to, in place of the sentence shown: the server
// has taken the request (it cut the script line that played, which was of another product) and
// no line of the asked product has started yet. A line of no product (an answer, an inserted
// line) plays on through a switch and is shown as it is.
export function switchingTo(ask: Ask | null, sentenceProduct: string): string {
  if (!ask || !ask.taken || sentenceProduct === '' || sentenceProduct === ask.id) return '';
  return ask.id;
}
