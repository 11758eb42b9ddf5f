import { describe, expect, it } from 'vitest';
import { mvaInfo } from '../../lib/fixtures';
import type { FlashOptions } from '../../types';
import { refusal } from './readiness';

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
