// Places flash regions on a drawn address axis, with the gaps between them and
// the ranges where two regions claim the same flash. Regions of a file are often
// tiny next to the empty flash between them, so a long gap is drawn shortened
// (and marked so); within regions and short gaps the axis is linear.

import type { FlashRegion } from '../../types';

export interface MapSegment {
  name: string;
  start: number;
  /** Exclusive; start + size without the 32-bit wrap so a wrapping region still has its length. */
  end: number;
  size: number;
  lane: number;
  left: number;
  width: number;
}

export interface MapSpan {
  start: number;
  end: number;
  left: number;
  width: number;
  /** For gaps: drawn shorter than its share of the address range. */
  shortened?: boolean;
  /** For overlaps: the two regions that collide. */
  between?: [string, string];
}

export interface MapLayout {
  segments: MapSegment[];
  gaps: MapSpan[];
  overlaps: MapSpan[];
  lanes: number;
  lo: number;
  hi: number;
}

export interface MapOptions {
  /** Smallest drawn width of a region, gap or overlap, in percent. */
  minWidth?: number;
  /** A gap is drawn at most this share of the bytes the regions cover. */
  gapShare?: number;
}

/** Lays regions out in percent of the drawing. Overlapping regions go to separate lanes. */
export function layoutFlashMap(
  regions: FlashRegion[],
  { minWidth = 0.8, gapShare = 0.25 }: MapOptions = {},
): MapLayout {
  const items = regions
    .map((r, i) => ({ name: r.name, start: r.flash_start >>> 0, size: r.size >>> 0, i }))
    .sort((a, b) => a.start - b.start || a.i - b.i);
  if (items.length === 0) return { segments: [], gaps: [], overlaps: [], lanes: 0, lo: 0, hi: 0 };

  const lo = items[0].start;
  const hi = Math.max(...items.map((r) => r.start + r.size));

  // The axis in pieces between every region boundary; each piece is covered or a gap.
  const cuts = [...new Set(items.flatMap((r) => [r.start, r.start + r.size]))].sort((a, b) => a - b);
  const pieces = cuts.slice(0, -1).map((a, k) => {
    const b = cuts[k + 1];
    const covered = items.some((r) => r.size > 0 && r.start <= a && r.start + r.size >= b);
    return { a, b, covered, weight: b - a, shortened: false };
  });
  const coveredBytes = pieces.reduce((n, p) => n + (p.covered ? p.b - p.a : 0), 0);
  const cap = Math.max(1, coveredBytes * gapShare);
  for (const p of pieces) {
    if (!p.covered && p.weight > cap) {
      p.weight = cap;
      p.shortened = true;
    }
  }
  const total = pieces.reduce((n, p) => n + p.weight, 0) || 1;
  let acc = 0;
  const mapped = pieces.map((p) => {
    const left = (acc / total) * 100;
    acc += p.weight;
    return { ...p, left, width: (p.weight / total) * 100 };
  });
  const at = (x: number): number => {
    if (mapped.length === 0) return 0;
    const p = mapped.find((q) => x >= q.a && x <= q.b) ?? mapped[mapped.length - 1];
    return p.left + (p.b > p.a ? ((x - p.a) / (p.b - p.a)) * p.width : 0);
  };
  const place = (start: number, end: number) => {
    const left = Math.min(at(start), 100 - minWidth);
    return { left, width: Math.min(Math.max(at(end) - at(start), minWidth), 100 - left) };
  };

  const laneEnds: number[] = [];
  const segments: MapSegment[] = items.map((r) => {
    const end = r.start + r.size;
    let lane = laneEnds.findIndex((e) => e <= r.start);
    if (lane < 0) lane = laneEnds.push(end) - 1;
    else laneEnds[lane] = end;
    return { name: r.name, start: r.start, end, size: r.size, lane, ...place(r.start, end) };
  });

  const gaps: MapSpan[] = mapped
    .filter((p) => !p.covered)
    .map((p) => ({ start: p.a, end: p.b, ...place(p.a, p.b), shortened: p.shortened }));

  const overlaps: MapSpan[] = [];
  for (let i = 0; i < segments.length; i++) {
    for (let j = i + 1; j < segments.length; j++) {
      const a = segments[i];
      const b = segments[j];
      const start = Math.max(a.start, b.start);
      const end = Math.min(a.end, b.end);
      if (start < end) overlaps.push({ start, end, between: [a.name, b.name], ...place(start, end) });
    }
  }

  return { segments, gaps, overlaps, lanes: laneEnds.length || 1, lo, hi };
}
