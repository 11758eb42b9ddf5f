// How a unit is spelt on the page: one place for its name, serial, IDs and address.

import { deviceKey, deviceName, isBootloader, type UsbDev } from '../types';
import { hex4 } from './hex';

export interface UnitIdent {
  name: string;
  /** Its own serial, or the one seen before it entered its serial-less bootloader; '' when none is known. */
  serial: string;
  /** The serial was seen before the bootloader, which reports none. */
  serialEarlier: boolean;
  /** "8888:0001". */
  ids: string;
  /** "1:4", bus and address. */
  at: string;
  /** All of it in one line: "KD-1 8888:0001 · bus 1 addr 4" with the name first. */
  text: string;
}

export function unitIdent(d: UsbDev, knownSerial: string | null = null): UnitIdent {
  const earlier = !d.serial && isBootloader(d) && !!knownSerial;
  const serial = d.serial || (earlier ? knownSerial! : '');
  const ids = `${hex4(d.vendor_id)}:${hex4(d.product_id)}`;
  const name = deviceName(d);
  return {
    name,
    serial,
    serialEarlier: earlier,
    ids,
    at: deviceKey(d),
    text: `${name}${serial ? ' ' + serial : ''} · ${ids} · bus ${d.bus} addr ${d.address}`,
  };
}

/** A device card's title, and what a bare bootloader most likely is. */
export function deviceTitle(d: UsbDev): { title: string; hint: string | null } {
  if (isBootloader(d) && !d.product)
    return { title: 'A controller waiting in its bootloader', hint: 'probably an interrupted flash' };
  return { title: deviceName(d), hint: null };
}
