// Whether a file may be flashed at all: the page refuses what the flash would
// refuse anyway, before the controller is touched.

import { heldText, holds, type HeldLink } from '../../lib/held';
import { hex4 } from '../../lib/hex';
import type { Lang } from '../../lib/i18n';
import { FLASH_TEXTS } from './texts';
import type { FlashOptions, MvaInfo, UsbDev } from '../../types';

/** Why this file cannot be flashed with these options, before anything is sent; null when it can. */
export function refusal(info: MvaInfo, options: FlashOptions, lang: Lang = 'en'): string | null {
  const m = info.mva;
  const t = FLASH_TEXTS.of(lang);
  if (!m.crc_ok) return t.refusedCrc(hex4(m.crc_computed), hex4(m.crc_stored));
  if (options.allow_flashboot && !info.mini) return t.refusedFlashBoot(info.mini_err ?? t.none);
  return null;
}

/** Why the flash cannot start while this window's console holds the unit open; null when it does not. */
export function heldRefusal(held: HeldLink | null, target: UsbDev | null, lang: Lang = 'en'): string | null {
  return held && holds(held, target) ? heldText(held, lang) : null;
}
