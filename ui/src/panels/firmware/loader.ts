import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../../bridge';
import { formatBytes } from '../../lib/format';
import { useLang } from '../../lib/i18n';
import { firmwareVersion } from '../../lib/version';
import type { MvaInfo } from '../../types';
import { inspectAgain, type DownloadProgress, type Firmware } from './source';
import { FIRMWARE_TEXTS } from './texts';

export const MAX_DROP_BYTES = 64 * 1024 * 1024;

/** Loading firmware from the three sources; each ends in an inspection. */
export function useFirmwareLoader(onLoaded: (f: Firmware) => void) {
  const [busy, setBusy] = useState<null | 'file' | 'url' | 'drop' | 'inspect'>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const downloading = useRef(false);
  const tx = FIRMWARE_TEXTS.of(useLang());

  useEffect(
    () =>
      listen<DownloadProgress>('download-progress', (p) => {
        if (downloading.current) setProgress(p);
      }),
    [],
  );

  const inspect = useCallback(
    async (source: Firmware['source'], origin: string, path: string, bytes?: Uint8Array) => {
      try {
        const info = await invoke<MvaInfo>('inspect_mva', { path });
        onLoaded({ source, origin, path, info, error: null, version: firmwareVersion(info, bytes), bytes });
      } catch (e) {
        onLoaded({ source, origin, path, info: null, error: errorText(e), version: null });
      }
    },
    [onLoaded],
  );

  const run = useCallback(async (kind: 'file' | 'url' | 'drop' | 'inspect', body: () => Promise<void>) => {
    setBusy(kind);
    setError(null);
    try {
      await body();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  }, []);

  const choose = () =>
    run('file', async () => {
      const picked = await invoke<string | string[] | null>('dialog:open', {
        title: tx.chooseTitle,
        filters: [{ name: tx.mvaFilter, extensions: ['mva'] }],
        multiple: false,
        directory: false,
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (path) await inspect('file', path, path);
    });

  const fetchUrl = (url: string) =>
    run('url', async () => {
      downloading.current = true;
      setProgress({ bytes: 0, total: null });
      setCancelling(false);
      try {
        const path = await invoke<string>('download_mva_url', { url });
        await inspect('url', url, path);
      } finally {
        downloading.current = false;
        setProgress(null);
      }
    });

  const cancelDownload = async () => {
    setCancelling(true);
    await invoke('cancel_download').catch((e) => setError(errorText(e)));
  };

  const drop = (file: File) =>
    run('drop', async () => {
      if (file.size > MAX_DROP_BYTES) throw tx.tooBig(file.name, formatBytes(file.size));
      const bytes = new Uint8Array(await file.arrayBuffer());
      const path = await invoke<string>('save_temp_mva', { bytes });
      await inspect('drop', file.name, path, bytes);
    });

  /** The file looked at again after it changed on disk: from its origin, or no longer under its name. */
  const reinspect = (f: Firmware) => {
    const again = inspectAgain(f, tx.elsewhere);
    if ('fetch' in again) return fetchUrl(again.fetch);
    return run('inspect', () => inspect(again.read.source, again.read.origin, again.read.path));
  };

  return { busy, error, progress, cancelling, choose, fetchUrl, cancelDownload, drop, reinspect };
}

export type Loader = ReturnType<typeof useFirmwareLoader>;
