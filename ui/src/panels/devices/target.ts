// Which attached device is the target. A controller gets a new bus address at
// every restart, so the target is followed by its serial number when it has one;
// its bootloader has none, and is followed by address or as the only device.

import { deviceKey, isBootloader, type FlashReport, type UsbDev } from '../../types';

export interface TargetRef {
  /** The unit's serial number, kept while it sits in its serial-less bootloader. */
  serial: string | null;
  key: string;
}

export function refOf(d: UsbDev, keepSerial: string | null = null): TargetRef {
  return { serial: d.serial || (isBootloader(d) ? keepSerial : null), key: deviceKey(d) };
}

/** The device the target refers to in this list, if it is attached. */
export function findTarget(ref: TargetRef | null, list: UsbDev[]): UsbDev | null {
  if (!ref) return null;
  if (ref.serial) {
    const bySerial = list.find((d) => d.serial === ref.serial);
    if (bySerial) return bySerial;
  }
  const byKey = list.find((d) => deviceKey(d) === ref.key);
  // Another unit that took over the address is not ours.
  if (byKey && (!ref.serial || !byKey.serial || byKey.serial === ref.serial)) return byKey;
  return null;
}

/** The target after a new device list. */
export function followTarget(prev: TargetRef | null, list: UsbDev[]): TargetRef | null {
  const found = findTarget(prev, list);
  if (found) return refOf(found, prev?.serial ?? null);
  // A unit that restarted at a new address and lost its serial in the bootloader: follow it when it is the only one.
  if (list.length === 1) return refOf(list[0], prev?.serial ?? null);
  if (!prev && list.length > 0) return refOf(list[0]);
  return prev;
}

export interface Unit {
  serial: string;
  vendor_id: number;
  product_id: number;
  bus: number;
  /** The flash started on its bootloader, whose IDs say nothing of the application it returns as. */
  bootloader: boolean;
  /** Application devices attached when the flash started (`unitKey`), for a unit known by none of them. */
  before?: string[];
}

export type Found = { device: UsbDev; by: 'serial' | 'id' | 'port' };

/** Who a device is across a listing: its serial, or its place when it has none. */
export function unitKey(d: UsbDev): string {
  return d.serial ? `serial ${d.serial}` : `at ${deviceKey(d)}`;
}

/**
 * The unit in application mode: by serial; without one, by VID:PID when it is the
 * only such device; a unit that started in its bootloader without a known serial
 * as the one application device that is new on its bus.
 */
export function findInApplication(unit: Unit, list: UsbDev[]): Found | null {
  const app = list.filter((d) => !isBootloader(d));
  if (unit.serial) {
    const d = app.find((x) => x.serial === unit.serial);
    return d ? { device: d, by: 'serial' } : null;
  }
  if (unit.bootloader) {
    const before = new Set(unit.before ?? []);
    const fresh = app.filter((x) => x.bus === unit.bus && !before.has(unitKey(x)));
    return fresh.length === 1 ? { device: fresh[0], by: 'port' } : null;
  }
  const same = app.filter((x) => x.vendor_id === unit.vendor_id && x.product_id === unit.product_id);
  return same.length === 1 ? { device: same[0], by: 'id' } : null;
}

export type BackCheck =
  | { state: 'waiting' }
  | { state: 'back'; key: string; afterMs: number; by: Found['by'] }
  | { state: 'missing'; waitedMs: number };

export const BACK_TIMEOUT_MS = 20_000;

/** The back end followed the unit by its port to its application: no need to look for it again. */
export function backFromReport(report: FlashReport, afterMs: number): BackCheck | null {
  const u = report.unit;
  if (!u || u.mode !== 'application' || u.bus === null || u.address === null) return null;
  return { state: 'back', key: `${u.bus}:${u.address}`, afterMs, by: 'port' };
}
export const BACK_EVERY_MS = 1_000;

/**
 * Polls the device list until the unit shows in application mode, for at most
 * timeoutMs. A failed listing counts as not seen yet. Time is passed in.
 */
export async function waitForApplication(
  unit: Unit,
  list: () => Promise<UsbDev[]>,
  clock: { now: () => number; sleep: (ms: number) => Promise<void> },
  timeoutMs = BACK_TIMEOUT_MS,
  everyMs = BACK_EVERY_MS,
): Promise<BackCheck> {
  const start = clock.now();
  for (;;) {
    const devices = await list().catch(() => [] as UsbDev[]);
    const found = findInApplication(unit, devices);
    const waited = clock.now() - start;
    if (found) return { state: 'back', key: deviceKey(found.device), afterMs: waited, by: found.by };
    if (waited >= timeoutMs) return { state: 'missing', waitedMs: waited };
    await clock.sleep(everyMs);
  }
}
