import { describe, expect, it } from 'vitest';
import { foldAfterResize } from './fold';

describe('the sidebar follows a resized window', () => {
  it.each<[string, number, number, boolean, boolean]>([
    ['made narrow: folds', 1280, 800, false, true],
    ['made wide: unfolds', 800, 1280, true, false],
    ['narrow, unfolded by hand, resized a little: stays unfolded', 800, 820, false, false],
    ['wide, folded by hand, resized a little: stays folded', 1280, 1100, true, true],
  ])('%s', (_n, from, to, compact, want) => {
    expect(foldAfterResize(from, to, compact)).toBe(want);
  });
});
