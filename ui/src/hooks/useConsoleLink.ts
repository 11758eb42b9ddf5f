import { useCallback, useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import type { HeldLink } from '../lib/held';

export const CHECK_EVERY_MS = 2000;

/**
 * The Connection console's open link, kept for the whole window: the flash, the
 * meters and the one-shot reports need to know when it holds their device.
 */
export function useConsoleLink(shown: boolean, paused: boolean) {
  const [connected, setConnected] = useState<boolean | null>(null);
  const [held, setHeld] = useState<HeldLink | null>(null);
  // Checked while the console is shown, and while it holds a device, so a dead link is noticed.
  const watch = !paused && (shown || held !== null);

  useEffect(() => {
    if (!watch) return;
    let stopped = false;
    const check = async () => {
      const ok = await invoke<boolean>('hid_check_device').catch(() => false);
      if (!stopped) setConnected(ok);
    };
    void check();
    const t = window.setInterval(check, CHECK_EVERY_MS);
    return () => {
      stopped = true;
      window.clearInterval(t);
    };
  }, [watch]);

  /** Connect by IDs; answers whether a device is connected, and the link it keeps. */
  const connect = useCallback(async (link: HeldLink): Promise<boolean> => {
    try {
      const ok = await invoke<boolean>('hid_request_device', { vendorId: link.vendorId, productId: link.productId });
      setConnected(ok);
      // A live connection is kept whatever IDs are asked for.
      setHeld((h) => (ok ? (h ?? link) : null));
      return ok;
    } catch (e) {
      setConnected(false);
      setHeld(null);
      throw e;
    }
  }, []);

  const disconnect = useCallback(async () => {
    await invoke('hid_disconnect_device').catch(() => undefined);
    setConnected(false);
    setHeld(null);
  }, []);

  return { connected, held: connected === false ? null : held, connect, disconnect };
}

export type ConsoleLink = ReturnType<typeof useConsoleLink>;
