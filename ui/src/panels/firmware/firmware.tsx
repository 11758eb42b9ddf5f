import './firmware.css';
import { useState } from 'preact/hooks';
import { formatBytes } from '../../lib/format';
import { useTexts } from '../../lib/i18n';
import { DOWNLOAD_CANCELLED } from '../../lib/messages';
import { Button, Card, Empty, ErrorNote, Field, Icon, Note, Panel } from '../../ui';
import { Inspection } from './firmware-report';
import type { Loader } from './loader';
import type { DownloadProgress, Firmware } from './source';
import { FIRMWARE_TEXTS } from './texts';

export { useFirmwareLoader, type Loader } from './loader';
export type { DownloadProgress, Firmware } from './source';

export function FirmwarePanel({
  firmware,
  loader,
  onClear,
  onFlash,
}: {
  firmware: Firmware | null;
  loader: Loader;
  onClear: () => void;
  onFlash: () => void;
}) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const [url, setUrl] = useState('');
  const urlOk = /^\S+:\/\/\S+$/.test(url.trim());

  return (
    <Panel
      id="firmware"
      title={tx.title}
      icon="chip"
      actions={
        firmware?.info ? (
          <Button kind="primary" icon="bolt" onClick={onFlash}>
            {tx.goFlash}
          </Button>
        ) : null
      }
    >
      <div class="sources">
        <Card title={tx.fromComputer}>
          <p class="muted small">{tx.fromComputerHint}</p>
          <Button icon="folder" kind="primary" busy={loader.busy === 'file'} onClick={loader.choose}>
            {tx.choose}
          </Button>
        </Card>
        <Card title={tx.fromLink} class="grow">
          <form
            class="form-row"
            onSubmit={(e) => {
              e.preventDefault();
              if (urlOk) void loader.fetchUrl(url.trim());
            }}
          >
            <Field label={tx.url} wide>
              <input
                type="url"
                value={url}
                placeholder="https://…/firmware.mva"
                spellcheck={false}
                onInput={(e) => setUrl(e.currentTarget.value)}
              />
            </Field>
            <Button
              icon="globe"
              busy={loader.busy === 'url'}
              disabled={!urlOk}
              onClick={() => void loader.fetchUrl(url.trim())}
            >
              {tx.fetch}
            </Button>
          </form>
          {loader.busy === 'url' && loader.progress ? (
            <Download progress={loader.progress} cancelling={loader.cancelling} onCancel={loader.cancelDownload} />
          ) : null}
        </Card>
      </div>
      {loader.busy === 'drop' ? <Note>{tx.readingDrop}</Note> : null}
      {loader.busy === 'inspect' ? <Note>{tx.inspecting}</Note> : null}
      {loader.error === DOWNLOAD_CANCELLED ? (
        <Note>{tx.downloadCancelled}</Note>
      ) : (
        <ErrorNote error={loader.error} title={tx.loadFailed} />
      )}

      {!firmware ? (
        <Empty icon="file">{tx.noneLoaded}</Empty>
      ) : (
        <div class="inspection">
          <div class="file-line">
            <Icon name={firmware.source === 'url' ? 'globe' : firmware.source === 'drop' ? 'drop' : 'file'} />
            <div class="grow">
              <div class="file-origin" title={firmware.origin}>
                {firmware.origin}
              </div>
              {firmware.path !== firmware.origin ? (
                <div class="muted small mono">{tx.savedAs(firmware.path)}</div>
              ) : null}
            </div>
            <Button kind="quiet" icon="trash" onClick={onClear}>
              {tx.forget}
            </Button>
          </div>
          <ErrorNote error={firmware.error} title={tx.cannotInspect} />
          {firmware.info ? <Inspection info={firmware.info} version={firmware.version} /> : null}
        </div>
      )}
    </Panel>
  );
}

function Download({
  progress,
  cancelling,
  onCancel,
}: {
  progress: DownloadProgress;
  cancelling: boolean;
  onCancel: () => void;
}) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const { bytes, total } = progress;
  const pct = total ? Math.min(100, Math.round((bytes / total) * 1000) / 10) : null;
  return (
    <div class="download">
      <div class="download-head">
        <span class="small" role="status">
          {total
            ? tx.ofTotal(formatBytes(bytes), formatBytes(total))
            : bytes > 0
              ? tx.soFar(formatBytes(bytes))
              : tx.connecting}
        </span>
        <Button kind="danger" icon="stop" busy={cancelling} onClick={onCancel}>
          {cancelling ? tx.cancelling : tx.cancelDownload}
        </Button>
      </div>
      <div
        class={'bar' + (pct === null ? ' bar-unknown' : '')}
        role="progressbar"
        aria-label={tx.downloadProgress}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct ?? undefined}
        aria-valuetext={pct === null ? tx.soFar(formatBytes(bytes)) : undefined}
      >
        <div class="bar-fill" style={{ width: `${pct ?? 100}%` }} />
      </div>
    </div>
  );
}
