import { useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { StationDriver, type StationState } from './stationRun';

const DRAW_EVERY_MS = 100;

/** The station as state; catches up with a run already going when the page loads. */
export function useStation() {
  const driver = useMemo(() => new StationDriver({ invoke, listen }, () => performance.now()), []);
  const [state, setState] = useState<StationState>(driver.current);
  const [now, setNow] = useState(() => performance.now());
  // A layout effect, as the device list's: a run already going is asked for before the first frame.
  useLayoutEffect(() => {
    // Sixteen units send up to 160 events a second, and each change redraws
    // the window: the first change draws at once, the rest at most every 100 ms.
    let last = -Infinity;
    let timer = 0;
    const draw = () => {
      timer = 0;
      last = performance.now();
      setState(driver.current);
    };
    const unwatch = driver.subscribe(() => {
      if (timer) return;
      const wait = last + DRAW_EVERY_MS - performance.now();
      if (wait <= 0) draw();
      else timer = window.setTimeout(draw, wait);
    });
    const detach = driver.attach();
    void driver.catchUp();
    return () => {
      window.clearTimeout(timer);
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
