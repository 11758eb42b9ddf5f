import { useCallback, useState } from 'preact/hooks';
import { errorText } from '../bridge';

/**
 * One action at a time with its name as the busy state: the body runs, a failure
 * goes to `onError` as the back end's exact text, and busy clears either way.
 */
export function useAction<Name extends string = string>(onError?: (error: string, name: Name) => void) {
  const [busy, setBusy] = useState<Name | null>(null);
  const run = useCallback(
    async (name: Name, body: () => Promise<void>) => {
      setBusy(name);
      try {
        await body();
      } catch (e) {
        if (!onError) throw e;
        onError(errorText(e), name);
      } finally {
        setBusy(null);
      }
    },
    [onError],
  );
  return { busy, run };
}
