import { hex4 } from '../../lib/hex';
import { deviceKey, deviceName, type UsbDev } from '../../types';

/** A unit in words: name, serial and where it is. */
export function unitText(d: UsbDev): string {
  return `${deviceName(d)}${d.serial ? ' ' + d.serial : ''} at ${deviceKey(d)}`;
}

/**
 * Which attached unit a connection by IDs opened. The back end takes the first
 * match in the system's device order, which the device list shares.
 */
export function connectedUnit(vendorId: number, productId: number, devices: UsbDev[]): string {
  const same = devices.filter((d) => d.vendor_id === vendorId && d.product_id === productId);
  if (same.length === 0) return `the device ${hex4(vendorId)}:${hex4(productId)}`;
  if (same.length === 1) return unitText(same[0]);
  return `${unitText(same[0])}, the first of ${same.length} units with ${hex4(vendorId)}:${hex4(productId)} (disconnect the others to be sure)`;
}
