import { describe, expect, it } from 'vitest';
import type { UsbDev } from '../types';
import { deviceTitle, unitIdent } from './unit';

const dev = (over: Partial<UsbDev>): UsbDev => ({
  bus: 1,
  address: 9,
  vendor_id: 0,
  product_id: 0x2244,
  manufacturer: '',
  product: '',
  serial: '',
  interfaces: [],
  hid_interface: 0,
  hid_control_only: true,
  ...over,
});

describe('how a unit is spelt', () => {
  it('calls a bare bootloader what it most likely is, not "Bootloader" twice', () => {
    expect(deviceTitle(dev({}))).toEqual({
      title: 'A controller waiting in its bootloader',
      hint: 'probably an interrupted flash',
    });
    expect(deviceTitle(dev({ vendor_id: 0x8888, product_id: 1, product: 'KD-4' }))).toEqual({
      title: 'KD-4',
      hint: null,
    });
  });

  it.each<[string, Partial<UsbDev>, string | null, Partial<ReturnType<typeof unitIdent>>]>([
    [
      'a controller',
      { vendor_id: 0x8888, product_id: 1, product: 'KD-4', serial: 'S1', address: 4 },
      null,
      { serial: 'S1', serialEarlier: false, text: 'KD-4 S1 · 8888:0001 · bus 1 addr 4' },
    ],
    [
      'its bootloader, serial seen before',
      {},
      'S1',
      { serial: 'S1', serialEarlier: true, ids: '0000:2244', at: '1:9' },
    ],
    [
      'a bootloader, nothing known',
      {},
      null,
      { serial: '', text: 'Controller in its bootloader · 0000:2244 · bus 1 addr 9' },
    ],
    ['a controller does not take a serial from before', { vendor_id: 0x8888, product_id: 1 }, 'S1', { serial: '' }],
  ])('%s', (_n, over, known, want) => {
    expect(unitIdent(dev(over), known)).toMatchObject(want);
  });
});
