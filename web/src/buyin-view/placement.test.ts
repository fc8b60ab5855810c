import { describe, expect, it } from 'vitest';
import { nextStep, visiblePart } from './placement';

const main = { left: 200, top: 60, right: 1200, bottom: 800 };

describe('visiblePart', () => {
  it.each([
    ['inside', { left: 240, top: 200, right: 1160, bottom: 700 }, { x: 240, y: 200, w: 920, h: 500 }],
    ['half under the top edge', { left: 240, top: -140, right: 1160, bottom: 260 }, { x: 240, y: 60, w: 920, h: 200 }],
    ['below the bottom edge', { left: 240, top: 900, right: 1160, bottom: 1300 }, { x: 240, y: 900, w: 920, h: 0 }],
    ['left of the area', { left: 0, top: 100, right: 150, bottom: 300 }, { x: 200, y: 100, w: 0, h: 200 }],
    ['larger than the area', { left: 0, top: 0, right: 2000, bottom: 2000 }, { x: 200, y: 60, w: 1000, h: 740 }],
  ])('%s', (_, box, want) => {
    expect(visiblePart(box, main)).toStrictEqual(want);
  });
});

describe('nextStep', () => {
  const r = { x: 240.4, y: 60.6, w: 919.5, h: 200 };
  it.each([
    ['first rectangle', '', r, false, { call: 'embed', placement: '240,61,920,200', rect: r }],
    ['same key again', '240,61,920,200', { ...r, x: 240.2 }, false, { call: 'none' }],
    ['moved', '240,61,920,200', { ...r, y: 80 }, false, { call: 'embed', placement: '240,80,920,200', rect: { ...r, y: 80 } }],
    ['1.9 px high hides', '240,61,920,200', { ...r, h: 1.9 }, false, { call: 'hide', placement: 'hidden' }],
    ['2 px high is shown', 'hidden', { ...r, h: 2 }, false, { call: 'embed', placement: '240,61,920,2', rect: { ...r, h: 2 } }],
    ['hidden stays hidden without a call', 'hidden', { ...r, w: 0 }, false, { call: 'none' }],
    ['nothing sent yet and out of sight', '', { ...r, w: 0 }, false, { call: 'hide', placement: 'hidden' }],
    ['a layer over the main area hides', '240,61,920,200', r, true, { call: 'hide', placement: 'hidden' }],
    ['and shows again after it', 'hidden', r, false, { call: 'embed', placement: '240,61,920,200', rect: r }],
  ] as const)('%s', (_, last, visible, covered, want) => {
    expect(nextStep(last, visible, covered)).toStrictEqual(want);
  });
});
