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

// A product asked for with "讲这个": which it is, what was heard when it was asked, and when.
export interface Ask {
  id: string;
  heardBefore: string;
  at: number;
}

// How long an asked product keeps the mark without a line of it heard: time enough for its lines
// to be written on the spot and spoken.
export const askHoldMs = 60_000;

export const askFor = (id: string, heard: string, now: number): Ask => ({ id, heardBefore: heard, at: now });

// The asked product keeps the mark until its first line is heard, and no longer than that: the
// loop heard on another product since (the asked one could not be spoken and was passed over) or
// the hold run out, it falls back to the product heard.
export function stillAsked(ask: Ask | null, heard: string, now: number): Ask | null {
  if (!ask || heard === ask.id) return null;
  if (heard !== '' && heard !== ask.heardBefore) return null;
  return now - ask.at >= askHoldMs ? null : ask;
}
