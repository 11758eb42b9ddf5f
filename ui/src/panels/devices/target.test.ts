import { describe, expect, it } from 'vitest';
import type { UsbDev } from '../../types';
import { followTarget, waitForApplication, type TargetRef } from './target';

const dev = (address: number, serial: string, boot = false, product_id = 1): UsbDev => ({
  bus: 1,
  address,
  vendor_id: boot ? 0 : 0x8888,
  product_id: boot ? 0x2244 : product_id,
  manufacturer: '',
  product: '',
  serial,
  interfaces: [],
  hid_interface: 0,
  hid_control_only: true,
});
const ref = (key: string, serial: string | null = null): TargetRef => ({ key, serial });

describe('following the target', () => {
  const A = dev(4, 'KD-1');
  const B = dev(5, 'KD-2');
  it.each<[string, TargetRef | null, UsbDev[], TargetRef | null]>([
    ['nothing chosen: the first device', null, [A, B], ref('1:4', 'KD-1')],
    ['still where it was', ref('1:5', 'KD-2'), [A, B], ref('1:5', 'KD-2')],
    [
      'back at a new address, found by serial among others',
      ref('1:4', 'KD-1'),
      [B, dev(10, 'KD-1')],
      ref('1:10', 'KD-1'),
    ],
    ['another unit took its address', ref('1:4', 'KD-1'), [dev(4, 'KD-9'), B], ref('1:4', 'KD-1')],
    [
      'in its bootloader, the only device: keeps its serial',
      ref('1:4', 'KD-1'),
      [dev(9, '', true)],
      ref('1:9', 'KD-1'),
    ],
    ['its bootloader among others is not guessed', ref('1:4', 'KD-1'), [dev(9, '', true), B], ref('1:4', 'KD-1')],
    ['the bootloader at the same address', ref('1:9', 'KD-1'), [dev(9, '', true), B], ref('1:9', 'KD-1')],
    ['from the bootloader back into its application', ref('1:9', 'KD-1'), [dev(10, 'KD-1'), B], ref('1:10', 'KD-1')],
    ['a unit without serial, by address', ref('1:6'), [dev(6, ''), B], ref('1:6')],
    ['gone, with others left', ref('1:4', 'KD-1'), [B, dev(7, 'KD-3')], ref('1:4', 'KD-1')],
    ['nothing attached', ref('1:4', 'KD-1'), [], ref('1:4', 'KD-1')],
  ])('%s', (_name, prev, list, want) => {
    expect(followTarget(prev, list)).toEqual(want);
  });
});

describe('waiting for the unit to come back in application mode', () => {
  // A clock that moves only when the wait sleeps.
  const clock = () => {
    let t = 0;
    return { now: () => t, sleep: async (ms: number) => void (t += ms) };
  };
  const lists = (...seq: (UsbDev[] | Error)[]) => {
    let i = 0;
    return async () => {
      const l = seq[Math.min(i++, seq.length - 1)];
      if (l instanceof Error) throw l.message;
      return l;
    };
  };

  it('finds it by serial at its new address, not its bootloader', async () => {
    const back = await waitForApplication(
      { serial: 'KD-1', vendor_id: 0x8888, product_id: 1, bus: 1, bootloader: false },
      lists([], [dev(9, '', true)], new Error('busy'), [dev(5, 'KD-2'), dev(10, 'KD-1')]),
      clock(),
      20_000,
      1000,
    );
    expect(back).toEqual({ state: 'back', key: '1:10', afterMs: 3000, by: 'serial' });
  });

  it('finds a unit without serial by VID:PID only when it is the only such device', async () => {
    const unit = { serial: '', vendor_id: 0x8888, product_id: 1, bus: 1, bootloader: false };
    expect(await waitForApplication(unit, lists([dev(11, '')]), clock())).toEqual({
      state: 'back',
      key: '1:11',
      afterMs: 0,
      by: 'id',
    });
    expect(await waitForApplication(unit, lists([dev(11, ''), dev(12, '')]), clock(), 3000, 1000)).toEqual({
      state: 'missing',
      waitedMs: 3000,
    });
    expect(await waitForApplication(unit, lists([dev(11, '', false, 2)]), clock(), 3000, 1000)).toEqual({
      state: 'missing',
      waitedMs: 3000,
    });
  });

  it('finds a recovery unit that started in its bootloader as the one new controller on its bus', async () => {
    // Its bootloader's IDs (0000:2244) and its missing serial say nothing of the application it returns as.
    const unit = { serial: '', vendor_id: 0, product_id: 0x2244, bus: 1, bootloader: true, before: ['serial KD-2'] };
    const other = { ...dev(3, 'KD-7'), bus: 2 };
    expect(
      await waitForApplication(
        unit,
        lists([dev(9, '', true), dev(5, 'KD-2')], [dev(5, 'KD-2'), other, dev(10, 'KD-1')]),
        clock(),
      ),
    ).toEqual({ state: 'back', key: '1:10', afterMs: 1000, by: 'port' });
    // Two new ones: which is ours cannot be told.
    expect(await waitForApplication(unit, lists([dev(10, 'KD-1'), dev(11, 'KD-3')]), clock(), 2000, 1000)).toEqual({
      state: 'missing',
      waitedMs: 2000,
    });
  });

  it('gives up after the time limit', async () => {
    const c = clock();
    let calls = 0;
    const back = await waitForApplication(
      { serial: 'KD-1', vendor_id: 0x8888, product_id: 1, bus: 1, bootloader: false },
      async () => (calls++, []),
      c,
      5000,
      1000,
    );
    expect(back).toEqual({ state: 'missing', waitedMs: 5000 });
    expect(calls).toBe(6);
  });
});
