// How a unit is spelt on the page: one place for its name, serial, IDs and address.

import { deviceKey, isBootloader, type UsbDev } from '../types';
import { hex4 } from './hex';
import type { Lang } from './i18n';
import { LIB_TEXTS } from './texts';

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
  /** "bus 1 addr 4", in words. */
  place: string;
  /** All of it in one line: "KD-1 8888:0001 · bus 1 addr 4" with the name first. */
  text: string;
}

/** What is known of a unit wherever it is spelt: a listed device, or the unit a flash started on. */
export interface UnitFacts {
  name: string;
  serial: string;
  vendor_id: number;
  product_id: number;
  bus: number;
  address: number;
}

/** A device's name: its product string, else what its IDs say it is. */
export function deviceName(d: Pick<UsbDev, 'product' | 'vendor_id' | 'product_id'>, lang: Lang = 'en'): string {
  const t = LIB_TEXTS.of(lang);
  return d.product || (isBootloader(d) ? t.bootName : t.unnamedDevice);
}

export function spellUnit(u: UnitFacts, lang: Lang = 'en', serialEarlier = false): UnitIdent {
  const ids = `${hex4(u.vendor_id)}:${hex4(u.product_id)}`;
  const place = LIB_TEXTS.of(lang).place(u.bus, u.address);
  return {
    name: u.name,
    serial: u.serial,
    serialEarlier,
    ids,
    at: deviceKey(u),
    place,
    text: `${u.name}${u.serial ? ' ' + u.serial : ''} · ${ids} · ${place}`,
  };
}

export function unitIdent(d: UsbDev, knownSerial: string | null = null, lang: Lang = 'en'): UnitIdent {
  const earlier = !d.serial && isBootloader(d) && !!knownSerial;
  const serial = d.serial || (earlier ? knownSerial! : '');
  return spellUnit({ ...d, name: deviceName(d, lang), serial }, lang, earlier);
}

/** A device card's title, and what a bare bootloader most likely is. */
export function deviceTitle(d: UsbDev, lang: Lang = 'en'): { title: string; hint: string | null } {
  const t = LIB_TEXTS.of(lang);
  if (isBootloader(d) && !d.product) return { title: t.bareBootTitle, hint: t.bareBootHint };
  return { title: deviceName(d, lang), hint: null };
}
