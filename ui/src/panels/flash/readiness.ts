// Whether a file may be flashed at all: the page refuses what the flash would
// refuse anyway, before the controller is touched.

import { heldText, holds, type HeldLink } from '../../lib/held';
import { hex4 } from '../../lib/hex';
import type { FlashOptions, MvaInfo, UsbDev } from '../../types';

/** Why this file cannot be flashed with these options, before anything is sent; null when it can. */
export function refusal(info: MvaInfo, options: FlashOptions): string | null {
  const m = info.mva;
  if (!m.crc_ok)
    return `This file cannot be written: its CRC does not match (computed 0x${hex4(m.crc_computed)}, stored 0x${hex4(m.crc_stored)}), so the file is damaged and would be refused.`;
  if (options.allow_flashboot && !info.mini)
    return `Untick “Allow FlashBoot”: this file has no FlashBoot image (${info.mini_err ?? 'none'}), so a flash that reaches FlashBoot would stop with the controller in its bootloader.`;
  return null;
}

/** Why the flash cannot start while this window's console holds the unit open; null when it does not. */
export function heldRefusal(held: HeldLink | null, target: UsbDev | null): string | null {
  return held && holds(held, target) ? heldText(held) : null;
}
