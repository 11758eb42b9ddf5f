import { describe, expect, it } from 'vitest';
import { zoomAfter } from './zoom';

const key = (k: string, ctrlKey = true, altKey = false) => ({ key: k, ctrlKey, metaKey: false, altKey });

describe('zoom shortcuts', () => {
  it.each<[string, ReturnType<typeof key>, number, number | null]>([
    ['Ctrl+= enlarges', key('='), 1, 1.1],
    ['Ctrl++ enlarges', key('+'), 1.1, 1.25],
    ['Ctrl+- shrinks', key('-'), 1, 0.9],
    ['Ctrl+0 resets', key('0'), 1.5, 1],
    ['stops at the largest', key('='), 2, 2],
    ['stops at the smallest', key('-'), 0.67, 0.67],
    ['a zoom between steps goes to the next one up', key('='), 1.05, 1.1],
    ['without Ctrl it is typing', key('=', false), 1, null],
    ['Ctrl+Alt is not a zoom', key('0', true, true), 1, null],
    ['other keys are left alone', key('s'), 1, null],
  ])('%s', (_n, e, now, want) => {
    expect(zoomAfter(e, now)).toBe(want);
  });
});
