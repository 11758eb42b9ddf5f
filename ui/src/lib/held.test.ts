import { describe, expect, it } from 'vitest';
import type { UsbDev } from '../types';
import { heldHere, holds, type HeldLink } from './held';

const dev = (vendor_id: number, product_id: number): UsbDev => ({
  bus: 1,
  address: 4,
  vendor_id,
  product_id,
  manufacturer: '',
  product: 'KD',
  serial: 'S1',
  interfaces: [],
  hid_interface: 0,
  hid_control_only: true,
});
const link: HeldLink = { vendorId: 0x8888, productId: 1, unit: 'KD S1 at 1:4' };

describe("the console's own link", () => {
  it.each<[string, string | null, HeldLink | null, UsbDev | null, boolean]>([
    ['a busy open of the held device', 'mở thiết bị lỗi: Resource busy', link, dev(0x8888, 1), true],
    ['a busy claim, bare', 'Resource busy', link, dev(0x8888, 1), true],
    ['busy, but the console holds another device', 'Resource busy', link, dev(0x8888, 2), false],
    ['busy, console not connected: another program', 'Resource busy', null, dev(0x8888, 1), false],
    ['another failure', 'Operation timed out', link, dev(0x8888, 1), false],
  ])('%s', (_n, error, l, d, want) => {
    expect(heldHere(error, l, d)).toBe(want);
  });

  it('holds a device with the same IDs only', () => {
    expect(holds(link, dev(0x8888, 1))).toBe(true);
    expect(holds(link, dev(0, 0x2244))).toBe(false);
    expect(holds(null, dev(0x8888, 1))).toBe(false);
  });
});
