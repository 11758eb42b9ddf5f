import { describe, expect, it } from 'vitest';
import type { FlashJob } from './record';
import { replay } from './replay';
import { flashStatus } from './status';

const job = (dry_run: boolean): FlashJob => ({
  unit: { name: 'KD', serial: 'S1', vendor_id: 0x8888, product_id: 1, bus: 1, address: 4, bootloader: false },
  file: { origin: 'kd.mva', path: '/tmp/kd.mva', size: 1, crc: 1, crcOk: true, chip: 'MT166', version: null },
  options: { dry_run, allow_flashboot: false, ignore_flags: false },
  started: new Date(0),
  back: null,
});

describe('the sidebar after a flash', () => {
  it.each<[string, string, boolean, string, string]>([
    ['a flash that wrote', 'flash-ok.jsonl', false, 'ok', 'Last flash: finished'],
    ['a dry run: amber, never a green tick', 'flash-dry-run.jsonl', true, 'amber', 'Last flash: dry run finished'],
    ['a cancelled flash', 'flash-cancelled.jsonl', false, 'bad', 'Last flash: cancelled'],
    ['a refused file', 'flash-crc-refused.jsonl', false, 'bad', 'Last flash: failed'],
  ])('%s', (_n, stream, dry, cls, text) => {
    const s = flashStatus({ run: replay(stream), job: job(dry), flashing: false });
    expect(s).toMatchObject({ cls, text });
  });

  it('shows the step while running', () => {
    const run = replay('flash-ok.jsonl', (e) => e.type === 'progress');
    expect(flashStatus({ run, job: job(false), flashing: true })).toMatchObject({ cls: 'busy' });
  });
});
