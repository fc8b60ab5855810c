// One beat for the page, for what changes on its own while a room is live: the live dot's pulse,
// the elapsed time, the live store's readers. What moves on the beat is drawn in one frame, so
// the window draws a few frames a second however many of them there are (each frame is a whole
// window's drawing, all in software on a machine without a GPU). The timer runs only while
// something listens.
export const beatMs = 300;

const listeners = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | null = null;

export function onBeat(fn: () => void): () => void {
  listeners.add(fn);
  if (timer === null) {
    timer = setInterval(() => {
      for (const l of [...listeners]) l();
    }, beatMs);
  }
  return () => {
    listeners.delete(fn);
    if (listeners.size === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

// fn once, on the next beat; the answer cancels it.
export function nextBeat(fn: () => void): () => void {
  const stop = onBeat(() => {
    stop();
    fn();
  });
  return stop;
}
