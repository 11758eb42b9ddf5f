import { describe, expect, it } from 'vitest';
import { flags, mvaInfo, plan } from '../../lib/fixtures';
import { formatDuration } from '../../lib/format';
import { estimateFlashTime, expectedRegions, overallProgress, RateMeter, timeLeftMs } from './progress';
import type { FlashOptions, ProgressEvent } from '../../types';

const opts = (o: Partial<FlashOptions> = {}): FlashOptions => ({
  dry_run: false,
  allow_flashboot: false,
  ignore_flags: false,
  ...o,
});
const labels = (xs: { label: string }[]) => xs.map((x) => x.label);

describe('regions a flash is expected to write', () => {
  const info = mvaInfo();
  it.each([
    ['before the chip answers: every region with data', opts(), null, ['Code', 'Const', 'Config']],
    ['as the chip flags them', opts(), flags(true, false, true, true), ['Code', 'Config']],
    [
      'FlashBoot only when allowed and flagged',
      opts({ allow_flashboot: true }),
      flags(false, true, false, true),
      ['FlashBoot', 'Const'],
    ],
    ['nothing when every flag is 0', opts({ allow_flashboot: true }), flags(false, false, false, false), []],
    [
      'everything on a dry run, whatever the flags',
      opts({ dry_run: true, allow_flashboot: true }),
      flags(false, false, false, false),
      ['FlashBoot', 'Code', 'Const', 'Config'],
    ],
    [
      'everything with ignore_flags but FlashBoot only when allowed',
      opts({ ignore_flags: true }),
      flags(false, false, false, false),
      ['Code', 'Const', 'Config'],
    ],
  ])('%s', (_name, o, f, want) => {
    expect(labels(expectedRegions(info, o, f))).toEqual(want);
  });

  it('leaves out empty regions and FlashBoot without a mini-MVA', () => {
    const bare = mvaInfo({
      plan: [plan('Code', 0, 0x10000), plan('Const', 4096, 0)],
      mini: null,
      mini_err: 'Missing code metadata for FlashBoot',
    });
    expect(expectedRegions(bare, opts({ dry_run: true, allow_flashboot: true }), null)).toEqual([
      { label: 'Const', total: 4096 },
    ]);
  });

  it('gives a raw-but-unflagged reply no regions other than forced ones', () => {
    const odd = { code: false, konst: false, config: false, flashboot: false, raw: 0x01010101 };
    expect(expectedRegions(info, opts(), odd)).toEqual([]);
  });
});

describe('overall progress', () => {
  const ev = (label: string, done: number, total: number): ProgressEvent => ({
    label,
    chunk_index: 0,
    total_chunks: Math.ceil(total / 4096),
    bytes_done: done,
    bytes_total: total,
  });
  const expected = [
    { label: 'Code', total: 8192 },
    { label: 'Const', total: 4096 },
  ];

  it.each([
    ['nothing written yet', {}, 0, 12288],
    ['half of Code', { Code: ev('Code', 4096, 8192) }, 4096, 12288],
    ['Code done, Const half', { Code: ev('Code', 8192, 8192), Const: ev('Const', 2048, 4096) }, 10240, 12288],
    ['a region the guess missed adds its size', { Config: ev('Config', 4096, 4096) }, 4096, 16384],
    ['a region whose real size differs replaces the guess', { Const: ev('Const', 4096, 6000) }, 4096, 14192],
  ])('%s', (_n, seen, done, total) => {
    const o = overallProgress(expected, seen as Record<string, ProgressEvent>);
    expect([o.done, o.total]).toEqual([done, total]);
    expect(o.fraction).toBeCloseTo(done / total, 9);
  });

  it('never goes past 1 and copes with nothing expected', () => {
    expect(overallProgress([], {}).fraction).toBe(0);
    expect(overallProgress([], { Code: ev('Code', 5000, 4097) }).fraction).toBe(1);
  });
});

describe('rate and time left on a driven clock', () => {
  it('measures over the sliding window only', () => {
    const m = new RateMeter(1000);
    expect(m.rate()).toBeNull();
    m.add(0, 0);
    expect(m.rate()).toBeNull();
    m.add(500, 4096);
    expect(m.rate()).toBe(8192);
    // A stall long ago must not drag the rate down once it leaves the window.
    m.add(5000, 8192);
    m.add(5500, 16384);
    m.add(6000, 24576);
    expect(m.rate()).toBe(16384);
  });

  it('ignores samples that do not advance in time', () => {
    const m = new RateMeter();
    m.add(100, 0);
    m.add(100, 4096);
    expect(m.rate()).toBeNull();
  });

  it.each([
    [8192, 4096, 2000],
    [0, 4096, 0],
    [100, null, null],
    [100, 0, null],
  ])('%s bytes left at %s B/s take %s ms', (left, rate, ms) => {
    expect(timeLeftMs(left, rate)).toBe(ms);
  });

  it.each([
    [null, '—'],
    [0, '0 s'],
    [400, '< 1 s'],
    [59_400, '59 s'],
    [65_000, '1 min 05 s'],
    [3_600_000, '60 min 00 s'],
  ])('%s ms reads %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe('expected flash time', () => {
  it('adds erase waits, chunk pacing and the wait before finishing', () => {
    const info = mvaInfo({
      plan: [plan('Code', 8192, 0x10000), plan('Const', 0, 0), plan('Config', 2_043_905, 0x100000)],
    });
    const t = estimateFlashTime(info.plan, info);
    // Code: 2 chunks, erase 6 ms; Config: 500 chunks, erase 4000 ms; 100 ms before finish.
    expect(t.fixedMs).toBe(6 + 2 * 80 + 4000 + 500 * 80 + 100);
    expect(t.totalMs).toBe(t.fixedMs + 502 * 20);
    // FlashBoot mini-MVA of 12500 bytes: 4 chunks after a 200 ms erase, no dual-bank marker.
    expect(t.flashbootMs).toBe(200 + 4 * 100);
  });

  it.each([
    [0x46, 4000],
    [0xff, 4000],
    [0x00, 0],
    [null, 0],
  ])('dual-bank marker %s adds %s ms to FlashBoot', (marker, extra) => {
    const info = mvaInfo();
    info.mva.code_meta!.dual_bank_marker = marker;
    expect(estimateFlashTime([], info).flashbootMs).toBe(600 + extra);
  });
});
