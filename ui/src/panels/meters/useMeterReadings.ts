import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import type { MonitorData } from '../../types';
import { PeakHold, PeakLamp } from './meter';

/** Pause between one reading's answer and the next request. */
export const METER_POLL_MS = 150;
/** After a failed reading: slower, so a missing device is not hammered. */
export const METER_RETRY_MS = 1000;

export const METER_KEYS: (keyof MonitorData)[] = ['in_l', 'in_r', 'out_l', 'out_r', 'out_sub', 'out_cen', 'out_mon'];

/**
 * The unit's levels, read again and again while `on`, one request at a time; each
 * channel keeps its peak hold and the outputs their peak lamp.
 */
export function useMeterReadings(on: boolean, bus: number | undefined, address: number | undefined) {
  const [data, setData] = useState<MonitorData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [readings, setReadings] = useState(0);
  // Readings that failed in a row since the last good one.
  const [failing, setFailing] = useState(0);
  const holds = useRef(new Map<string, PeakHold>());
  const lamp = useRef(new PeakLamp());
  const [peakLit, setPeakLit] = useState(false);

  useEffect(() => {
    if (!on || bus === undefined || address === undefined) return;
    let stopped = false;
    let timer = 0;
    const poll = async () => {
      let next = METER_POLL_MS;
      try {
        const d = await invoke<MonitorData>('get_monitor_data', { bus, address });
        if (stopped) return;
        const now = performance.now();
        for (const key of METER_KEYS) {
          if (!holds.current.has(key)) holds.current.set(key, new PeakHold());
          holds.current.get(key)!.update(d[key] as number, now);
        }
        setPeakLit(lamp.current.update(d.peak, now));
        setData(d);
        setError(null);
        setFailing(0);
        setReadings((n) => n + 1);
      } catch (e) {
        if (stopped) return;
        setError(errorText(e));
        setFailing((n) => n + 1);
        next = METER_RETRY_MS;
      }
      if (!stopped) timer = window.setTimeout(poll, next);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [on, bus, address]);

  return { data, error, readings, failing, holds: holds.current, peakLit };
}

export type MeterReadings = ReturnType<typeof useMeterReadings>;
