import { hex4 } from '../../lib/hex';
import type { Lang } from '../../lib/i18n';
import { unitIdent } from '../../lib/unit';
import type { UsbDev } from '../../types';
import { CONSOLE_TEXTS } from './texts';

/**
 * Which attached unit a connection by IDs opened. The back end takes the first
 * match in the system's device order, which the device list shares.
 */
export function connectedUnit(vendorId: number, productId: number, devices: UsbDev[], lang: Lang = 'en'): string {
  const t = CONSOLE_TEXTS.of(lang);
  const ids = `${hex4(vendorId)}:${hex4(productId)}`;
  const same = devices.filter((d) => d.vendor_id === vendorId && d.product_id === productId);
  if (same.length === 0) return t.theDevice(ids);
  const first = unitIdent(same[0], null, lang).text;
  return same.length === 1 ? first : t.firstOf(first, same.length, ids);
}
