import { describe, expect, it } from 'vitest';
import { outputNote } from './output';

describe("the output card's note", () => {
  it.each([
    ['a virtual device for the companion app', 'pc', 'virtual', null],
    ['a wired output for the phone', 'phone', 'wired', null],
    ['the loudspeaker for the phone: picked up by ear', 'phone', 'builtin', 'near'],
    ['another device for the phone', 'phone', 'other', 'near'],
    ['the loudspeaker for the companion app: not recorded', 'pc', 'builtin', 'uncapturable'],
    ['a device not listed', 'pc', undefined, null],
    ['no session known', undefined, 'builtin', null],
  ] as const)('%s', (_name, output, kind, want) => {
    expect(outputNote(output, kind)).toBe(want);
  });
});
