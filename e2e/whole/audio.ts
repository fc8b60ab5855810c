// What the program played, read back from the file SDL's disk driver wrote.

// The silent stretches between clips on 16-bit stereo output, in frames (leading and trailing
// silence left out), as the server's own end-to-end suite measures them.
export function innerSilences(raw: Buffer): { silences: number[]; clips: number } {
  const silences: number[] = [];
  let run = 0;
  let clips = 0;
  let seenSound = false;
  let inSilence = false;
  for (let i = 0; i + 4 <= raw.length; i += 4) {
    const silent = raw.readInt16LE(i) === 0 && raw.readInt16LE(i + 2) === 0;
    if (silent) {
      if (!inSilence) run = 0;
      inSilence = true;
      run++;
      continue;
    }
    if (!seenSound || inSilence) clips++;
    if (seenSound && inSilence) silences.push(run);
    seenSound = true;
    inSilence = false;
  }
  return { silences, clips };
}
