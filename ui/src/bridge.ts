// The only module that knows how the page reaches the back end. The Qt shell
// injects window.tonvale before any page script runs.

import type { Bridge } from './transport';

export type { Bridge } from './transport';

declare global {
  interface Window {
    tonvale?: Bridge;
  }
}

let pending: Promise<Bridge> | null = null;

function bridge(): Promise<Bridge> {
  if (!pending) pending = connect();
  return pending;
}

async function connect(): Promise<Bridge> {
  if (window.tonvale) {
    await window.tonvale.ready;
    return window.tonvale;
  }
  // A simulated controller for `npm run dev` in a plain browser; this branch is
  // dropped from the production bundle.
  if (import.meta.env.DEV || import.meta.env.MODE === 'mock') {
    const { createMockBridge } = await import('./mock/mock-bridge');
    window.tonvale = createMockBridge();
    return window.tonvale;
  }
  throw 'The application bridge is missing: this page only works inside Tonvale Suite.';
}

/** Calls a back-end or plugin command; rejects with the error text exactly as given. */
export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const b = await bridge();
  try {
    return (await b.invoke(command, args ?? {})) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/** Subscribes to a back-end event; the returned function unsubscribes. */
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  let stop: (() => void) | null = null;
  let cancelled = false;
  void bridge().then(
    (b) => {
      if (!cancelled) stop = b.listen(event, handler as (p: unknown) => void);
    },
    () => undefined,
  );
  return () => {
    cancelled = true;
    stop?.();
  };
}

/** Settles once the bridge is usable; rejects with the reason when it never will be. */
export async function bridgeReady(): Promise<void> {
  try {
    await bridge();
  } catch (e) {
    throw errorText(e);
  }
}

/** Error strings from the back end are shown exactly; anything else gets its plain text. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
