import { describe, expect, it } from 'vitest';
import { pulseDelay, secondPulseDelay } from './usePulse';

describe('the live dot’s pulse', () => {
  it.each([
    [0, '0ms'],
    [1, '-300ms'],
    [2, '-600ms'],
    [3, '-900ms'],
    [4, '0ms'],
    [-1, '-900ms'],
  ])('on a GPU, step %i of 300 ms shows delay %s', (step, delay) => {
    expect(pulseDelay(step)).toBe(delay);
  });

  const origin = 1_700_000_000_400;
  it.each([
    [origin, '0ms'],
    [origin + 999, '0ms'],
    [origin + 1000, '-600ms'],
    [origin + 1999, '-600ms'],
    [origin + 2000, '0ms'],
    [origin - 1, '-600ms'],
  ])('in software, at %i shows delay %s (full on even seconds of the broadcast, faded on odd)', (now, delay) => {
    expect(secondPulseDelay(now, origin)).toBe(delay);
  });
});
