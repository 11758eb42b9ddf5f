// The Connection console keeps its device open between calls, and its claim keeps
// every other open of that device out ("Resource busy"): the holder is then this
// window, and the page says so instead of blaming another program.

import { hex4 } from './hex';
import type { UsbDev } from '../types';

/** The console's open link, as the page connected it. */
export interface HeldLink {
  vendorId: number;
  productId: number;
  /** The unit in words, for messages. */
  unit: string;
}

export const DISCONNECT_FIRST = 'Disconnect the Connection console first';
export const HELD_HERE =
  'This window’s Connection console holds the device open, which keeps every other use of it out.';

/** Whether the console's link is on this device (same IDs: the console connects by VID:PID). */
export function holds(link: HeldLink | null, d: UsbDev | null): boolean {
  return !!link && !!d && link.vendorId === d.vendor_id && link.productId === d.product_id;
}

/** Whether a failure is the console's own claim getting in the way. */
export function heldHere(error: string | null, link: HeldLink | null, d: UsbDev | null): boolean {
  return !!error && holds(link, d) && /(^|: )Resource busy$/.test(error);
}

export function heldText(link: HeldLink): string {
  return `${DISCONNECT_FIRST}: it holds ${link.unit} (${hex4(link.vendorId)}:${hex4(link.productId)}) open, and the flash needs the device to itself.`;
}
