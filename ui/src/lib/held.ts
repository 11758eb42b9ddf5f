// The Connection console keeps its device open between calls, and its claim keeps
// every other open of that device out ("Resource busy"): the holder is then this
// window, and the page says so instead of blaming another program.

import type { UsbDev } from '../types';
import type { Lang } from './i18n';
import { LIB_TEXTS } from './texts';

/** The console's open link, as the page connected it. */
export interface HeldLink {
  vendorId: number;
  productId: number;
  /** The unit in words (name, serial, IDs and place), for messages. */
  unit: string;
}

export const DISCONNECT_FIRST = LIB_TEXTS.of('en').disconnectFirst;
export const HELD_HERE = LIB_TEXTS.of('en').heldHere;

/** Whether the console's link is on this device (same IDs: the console connects by VID:PID). */
export function holds(link: HeldLink | null, d: UsbDev | null): boolean {
  return !!link && !!d && link.vendorId === d.vendor_id && link.productId === d.product_id;
}

/** Whether a failure is the console's own claim getting in the way. */
export function heldHere(error: string | null, link: HeldLink | null, d: UsbDev | null): boolean {
  return !!error && holds(link, d) && /(^|: )Resource busy$/.test(error);
}

export function heldText(link: HeldLink, lang: Lang = 'en'): string {
  return LIB_TEXTS.of(lang).heldFlash(link.unit);
}
