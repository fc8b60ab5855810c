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

// A product asked for with "讲这个": which it is, when, the "state" events the page had been
// told when it was asked, and whether the server has answered the request. The server tells a
// "state" once it has taken a focus, on the socket behind every line that began before it: that
// order, not the moment its answer arrives (over another connection), says which lines came
// before and which after.
export interface Ask {
  id: string;
  at: number;
  told: number;
  answered: boolean;
}

// How long an asked product keeps the mark without a line of it heard: time enough for its lines
// to be written on the spot and spoken.
export const askHoldMs = 60_000;

export const askFor = (id: string, now: number, told: number): Ask => ({ id, at: now, told, answered: false });

// The server has answered the request.
export const askAnswered = (ask: Ask): Ask => ({ ...ask, answered: true });

// Whether the server has taken the ask: it answered, and the socket has told the "state" since.
export const askTaken = (ask: Ask, told: number): boolean => ask.answered && told > ask.told;

// Whether a and b are the one request.
export const sameAsk = (a: Ask | null, b: Ask | null): boolean => a !== null && b !== null && a.id === b.id && a.at === b.at;

// The asked product keeps the mark until its first line is heard, and no longer than that: a line
// of another product told after the server took the ask was queued after it (the asked one could
// not be spoken and was passed over), or the hold ran out, and it falls back to the product
// heard. A line of another product told before (heardAt: the "state" events told by then) began
// before the server took it, whenever the answer came: it changes nothing.
export function stillAsked(ask: Ask | null, heard: string, heardAt: number, now: number): Ask | null {
  if (!ask || heard === ask.id) return null;
  if (heard !== '' && heardAt > ask.told) return null;
  return now - ask.at >= askHoldMs ? null : ask;
}

// The product the console says it is switching to, in place of the sentence shown: the server
// has taken the request (it cut the script line that played, which was of another product) and
// no line of the asked product has started yet. A line of no product (an answer, an inserted
// line) plays on through a switch and is shown as it is.
export function switchingTo(ask: Ask | null, told: number, sentenceProduct: string): string {
  if (!ask || !askTaken(ask, told) || sentenceProduct === '' || sentenceProduct === ask.id) return '';
  return ask.id;
}
