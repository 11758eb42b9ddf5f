import { useEffect, useMemo, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { FlashDriver, type FlashState } from './flashJob';

const sleep = (ms: number) => new Promise<void>((r) => window.setTimeout(r, ms));

/** The flash this window runs, as state. */
export function useFlashJob() {
  const driver = useMemo(() => new FlashDriver({ invoke, listen }, { now: () => performance.now(), sleep }), []);
  const [state, setState] = useState<FlashState>(driver.current);
  useEffect(() => {
    const unwatch = driver.subscribe(setState);
    const detach = driver.attach();
    return () => {
      unwatch();
      detach();
    };
  }, [driver]);
  return { ...state, start: driver.start, cancel: driver.cancel };
}

export type FlashControl = ReturnType<typeof useFlashJob>;
