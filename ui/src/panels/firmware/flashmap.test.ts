import { describe, expect, it } from 'vitest';
import { layoutFlashMap } from './flashmap';
import type { FlashRegion } from '../../types';

const r = (name: string, flash_start: number, size: number): FlashRegion => ({
  name,
  flash_start,
  size,
  flash_end: (flash_start + size) >>> 0,
});

describe('flash map layout', () => {
  it('places back-to-back regions edge to edge, sized by length, with no gap or overlap', () => {
    const m = layoutFlashMap([r('FlashBoot', 0, 0x10000), r('Code', 0x10000, 0x30000)]);
    expect(m.segments.map((s) => [s.name, s.left, s.width, s.lane])).toEqual([
      ['FlashBoot', 0, 25, 0],
      ['Code', 25, 75, 0],
    ]);
    expect(m.gaps).toEqual([]);
    expect(m.overlaps).toEqual([]);
    expect([m.lo, m.hi, m.lanes]).toEqual([0, 0x40000, 1]);
  });

  it.each([
    // A gap up to a quarter of the covered bytes is drawn to scale...
    [
      'short gap, to scale',
      [r('Code', 0x10000, 0x10000), r('Const', 0x28000, 0x18000)],
      [0x20000, 0x28000],
      [100 / 3, 50],
      false,
    ],
    // ...a longer one is shortened to that quarter, so small regions keep their room.
    [
      'long gap, shortened',
      [r('Code', 0x10000, 0x10000), r('Const', 0x100000, 0x10000)],
      [0x20000, 0x100000],
      [40, 60],
      true,
    ],
  ])('shows the %s', (_name, regions, [start, end], [left, right], shortened) => {
    const m = layoutFlashMap(regions as FlashRegion[]);
    expect(m.gaps).toHaveLength(1);
    expect(m.gaps[0]).toMatchObject({ start, end, shortened });
    expect(m.gaps[0].left).toBeCloseTo(left as number, 9);
    expect(m.gaps[0].left + m.gaps[0].width).toBeCloseTo(right as number, 9);
    // Regions meet the gap's edges: the drawing has no holes or overlaps of its own.
    expect(m.segments[0].left + m.segments[0].width).toBeCloseTo(left as number, 9);
    expect(m.segments[1].left).toBeCloseTo(right as number, 9);
    expect(m.segments[1].left + m.segments[1].width).toBeCloseTo(100, 9);
  });

  it('puts overlapping regions on separate lanes and names the collision', () => {
    const m = layoutFlashMap([r('Code', 0x10000, 0x20000), r('Const', 0x20000, 0x8000), r('Config', 0x40000, 0x1000)]);
    expect(m.segments.map((s) => [s.name, s.lane])).toEqual([
      ['Code', 0],
      ['Const', 1],
      ['Config', 0],
    ]);
    expect(m.overlaps.map((o) => [o.start, o.end, o.between])).toEqual([[0x20000, 0x28000, ['Code', 'Const']]]);
    expect(m.gaps.map((g) => [g.start, g.end])).toEqual([[0x30000, 0x40000]]);
    expect(m.lanes).toBe(2);
  });

  it('finds every pair when a region overlaps two others, and a region inside another is no gap', () => {
    const m = layoutFlashMap([r('A', 0, 100), r('B', 10, 10), r('C', 50, 100)]);
    expect(m.overlaps.map((o) => o.between)).toEqual([
      ['A', 'B'],
      ['A', 'C'],
    ]);
    expect(m.gaps).toEqual([]);
  });

  it('sorts by address and keeps equal starts in their given order', () => {
    const m = layoutFlashMap([r('Config', 0x80000, 16), r('Const', 0x40000, 16), r('Config', 0x40000, 16)]);
    expect(m.segments.map((s) => [s.name, s.start])).toEqual([
      ['Const', 0x40000],
      ['Config', 0x40000],
      ['Config', 0x80000],
    ]);
  });

  it('keeps tiny and empty regions visible inside the drawing', () => {
    const m = layoutFlashMap([r('FlashBoot', 0, 0x10000), r('Code', 0x10000, 0), r('Config', 0x7fff00, 16)]);
    for (const s of m.segments) {
      expect(s.width).toBeGreaterThanOrEqual(0.8 - 1e-9);
      expect(s.left + s.width).toBeLessThanOrEqual(100 + 1e-9);
    }
    // The empty Code region neither opens nor closes a gap.
    expect(m.gaps.map((g) => [g.start, g.end])).toEqual([[0x10000, 0x7fff00]]);
  });

  it('keeps the length of a region that wraps past 4 GiB', () => {
    const m = layoutFlashMap([r('Config', 0xffff0000, 0x20000)]);
    expect(m.segments[0]).toMatchObject({ start: 0xffff0000, end: 0x1_0001_0000, size: 0x20000, left: 0, width: 100 });
  });

  it('draws nothing for an empty map', () => {
    expect(layoutFlashMap([])).toEqual({ segments: [], gaps: [], overlaps: [], lanes: 0, lo: 0, hi: 0 });
  });
});
