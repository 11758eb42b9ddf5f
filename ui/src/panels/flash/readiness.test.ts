import { describe, expect, it } from 'vitest';
import { mvaInfo } from '../../lib/fixtures';
import type { FlashOptions, UsbDev } from '../../types';
import { heldRefusal, refusal } from './readiness';

const opts = (over: Partial<FlashOptions> = {}): FlashOptions => ({
  dry_run: false,
  allow_flashboot: false,
  ignore_flags: false,
  ...over,
});

describe('files the page refuses before touching the controller', () => {
  it('refuses a file whose CRC does not match, naming both values', () => {
    const info = mvaInfo();
    info.mva.crc_ok = false;
    info.mva.crc_computed = 0x5c1e;
    expect(refusal(info, opts())).toMatch(/CRC does not match \(computed 0x5C1E, stored 0x1234\)/);
    // Whatever the options.
    expect(refusal(info, opts({ dry_run: true }))).not.toBeNull();
  });

  it('refuses “Allow FlashBoot” for a file without a FlashBoot image, and only then', () => {
    const info = mvaInfo({ mini: null, mini_err: 'Missing code metadata for FlashBoot' });
    expect(refusal(info, opts({ allow_flashboot: true }))).toMatch(
      /Untick “Allow FlashBoot”.*Missing code metadata for FlashBoot/,
    );
    expect(refusal(info, opts())).toBeNull();
    expect(refusal(mvaInfo(), opts({ allow_flashboot: true }))).toBeNull();
  });
});

describe("the window's own console link", () => {
  const unit = { bus: 1, address: 4, vendor_id: 0x8888, product_id: 1, serial: 'S1', product: 'KD' } as UsbDev;
  const held = { vendorId: 0x8888, productId: 1, unit: 'KD S1 · 8888:0001 · bus 1 addr 4' };
  it('refuses the flash while the console holds the unit, naming the unit', () => {
    const why = heldRefusal(held, unit);
    expect(why).toMatch(/^Disconnect the Connection console first: it holds KD S1 · 8888:0001 · bus 1 addr 4 open/);
    expect(heldRefusal(held, unit, 'vi')).toMatch(
      /^Hãy ngắt kết nối bảng Kết nối trước: .*KD S1 · 8888:0001 · bus 1 addr 4 mở/,
    );
  });
  it('lets it start when the console holds nothing, or another device', () => {
    expect(heldRefusal(null, unit)).toBeNull();
    expect(heldRefusal({ ...held, productId: 2 }, unit)).toBeNull();
  });
});
