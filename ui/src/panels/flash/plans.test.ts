import { describe, expect, it } from 'vitest';
import { estimateFlashTime, expectedRegions } from './progress';
import type { Flags, FlashOptions, MvaInfo } from '../../types';

// tests/fixtures/plans.json holds the back end's own predictions (proto/plan,
// written by a C++ test from the inspection report the page receives). The
// page's copy of that arithmetic must give the same answers for every entry.
interface Run {
  options: FlashOptions;
  flags: Flags | null;
  expected: { label: string; total: number }[];
}
interface Plan {
  name: string;
  info: MvaInfo;
  estimate: { fixed_ms: number; total_ms: number; flashboot_ms: number | null };
  runs: Run[];
}

const raw = import.meta.glob('../../../../tests/fixtures/plans.json', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;
const plans = JSON.parse(Object.values(raw)[0]) as Plan[];

const flagText = (f: Flags | null) => (f === null ? 'not asked yet' : `flags 0x${f.raw.toString(16).padStart(8, '0')}`);

describe('predictions agree with the back end (tests/fixtures/plans.json)', () => {
  it('holds a table', () => {
    expect(plans.length).toBeGreaterThan(0);
  });

  describe.each(plans.map((p) => [p.name, p] as const))('%s', (_name, p) => {
    it('expected duration', () => {
      const t = estimateFlashTime(p.info.plan, p.info);
      expect({ fixed_ms: t.fixedMs, total_ms: t.totalMs, flashboot_ms: t.flashbootMs }).toEqual(p.estimate);
    });

    it.each(p.runs.map((r) => [JSON.stringify(r.options), flagText(r.flags), r] as const))(
      'regions with options %s, %s',
      (_o, _f, r) => {
        expect(expectedRegions(p.info, r.options, r.flags)).toEqual(r.expected);
      },
    );
  });
});
