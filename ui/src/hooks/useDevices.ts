import { useCallback, useLayoutEffect, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { findTarget, followTarget, refOf, type TargetRef } from '../panels/devices/target';
import type { UsbDev } from '../types';

export const DEVICE_REFRESH_MS = 3000;

/**
 * The attached devices, listed every few seconds but never while `paused` (a flash
 * owns the bus and the list would only flicker), and the target, followed by serial
 * number across restarts.
 */
export function useDevices(paused: boolean) {
  const [devices, setDevices] = useState<UsbDev[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [listing, setListing] = useState(false);
  const [targetRef, setTargetRef] = useState<TargetRef | null>(null);

  const refresh = useCallback(async () => {
    setListing(true);
    try {
      const list = await invoke<UsbDev[]>('list_devices');
      setDevices(list);
      setError(null);
      setTargetRef((ref) => followTarget(ref, list));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setListing(false);
    }
  }, []);

  // A layout effect: the first list is asked for while the first frame is drawn, not after it.
  useLayoutEffect(() => {
    if (paused) return;
    void refresh();
    const t = window.setInterval(() => void refresh(), DEVICE_REFRESH_MS);
    return () => window.clearInterval(t);
  }, [paused, refresh]);

  const select = useCallback((d: UsbDev) => setTargetRef(refOf(d)), []);
  const target = devices ? findTarget(targetRef, devices) : null;
  return { devices, error, listing, targetRef, target, refresh, select };
}

export type DevicesState = ReturnType<typeof useDevices>;
