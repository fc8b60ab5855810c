// What the live console's output card says of the device the broadcast plays on: nothing for a
// virtual device or a wired output (the companion app or the phone records it), "near" when a
// phone is to pick the computer's loudspeaker up by ear (a way of its own, as the go-live page
// offers it), "uncapturable" when the companion app is to record a device that is no virtual one.
import type { Device, LiveSession } from '../types';

export type OutputNote = 'near' | 'uncapturable' | null;

export function outputNote(output: LiveSession['output'] | undefined, kind: Device['kind'] | undefined): OutputNote {
  if (output === undefined || kind === undefined || kind === 'virtual' || kind === 'wired') return null;
  return output === 'phone' ? 'near' : 'uncapturable';
}
