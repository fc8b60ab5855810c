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

// The asked product once heard is no longer asked: the heard product carries the mark from then on.
export function stillAsked(asked: string, heard: string): string {
  return asked !== '' && asked === heard ? '' : asked;
}
