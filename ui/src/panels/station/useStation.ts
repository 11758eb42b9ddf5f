import { useEffect, useMemo, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { StationDriver, type StationState } from './stationRun';

/** The station as state; catches up with a run already going when the page loads. */
export function useStation() {
  const driver = useMemo(() => new StationDriver({ invoke, listen }, () => performance.now()), []);
  const [state, setState] = useState<StationState>(driver.current);
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    const unwatch = driver.subscribe(setState);
    const detach = driver.attach();
    void driver.catchUp();
    return () => {
      unwatch();
      detach();
    };
  }, [driver]);
  // Times and units per hour move while units run.
  const busy = state.running || state.rows.list.some((r) => r.outcome === null);
  useEffect(() => {
    if (!busy) return;
    const id = window.setInterval(() => setNow(performance.now()), 1000);
    return () => window.clearInterval(id);
  }, [busy]);
  return { state, driver, now, unitsPerHour: driver.unitsPerHour() };
}

export type Station = ReturnType<typeof useStation>;
