import { describe, expect, it } from 'vitest';
import type { UsbDev } from '../../types';
import { connectedUnit } from './unit';

const dev = (address: number, serial: string, product_id = 1): UsbDev => ({
  bus: 2,
  address,
  vendor_id: 0x8888,
  product_id,
  manufacturer: '',
  product: 'DSP',
  serial,
  interfaces: [],
  hid_interface: 0,
  hid_control_only: true,
});

describe('which unit a connection by IDs opened', () => {
  it.each([
    ['the only match', [dev(3, 'KD-1'), dev(4, 'KD-2', 2)], 'DSP KD-1 · 8888:0001 · bus 2 addr 3'],
    [
      'the first of several, said so',
      [dev(3, 'KD-1'), dev(5, 'KD-3')],
      'DSP KD-1 · 8888:0001 · bus 2 addr 3, the first of 2 units with 8888:0001 (disconnect the others to be sure)',
    ],
    ['a device outside the list', [dev(4, 'KD-2', 2)], 'the device 8888:0001'],
    ['a unit without serial', [dev(6, '')], 'DSP · 8888:0001 · bus 2 addr 6'],
  ])('%s', (_name, list, want) => {
    expect(connectedUnit(0x8888, 1, list)).toBe(want);
  });
});
