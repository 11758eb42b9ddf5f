import './firmware.css';
import { useState } from 'preact/hooks';
import { formatBytes } from '../../lib/format';
import { DOWNLOAD_CANCELLED } from '../../lib/messages';
import { Button, Card, Empty, ErrorNote, Field, Icon, Note, Panel } from '../../ui';
import { Inspection } from './firmware-report';
import type { Loader } from './loader';
import type { DownloadProgress, Firmware } from './source';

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
  const [url, setUrl] = useState('');
  const urlOk = /^\S+:\/\/\S+$/.test(url.trim());

  return (
    <Panel
      id="firmware"
      title="Firmware"
      icon="chip"
      actions={
        firmware?.info ? (
          <Button kind="primary" icon="bolt" onClick={onFlash}>
            Go to Flash
          </Button>
        ) : null
      }
    >
      <div class="sources">
        <Card title="From this computer">
          <p class="muted small">An .mva file on disk. You can also drop a file anywhere on this window.</p>
          <Button icon="folder" kind="primary" busy={loader.busy === 'file'} onClick={loader.choose}>
            Choose file…
          </Button>
        </Card>
        <Card title="From a download link" class="grow">
          <form
            class="form-row"
            onSubmit={(e) => {
              e.preventDefault();
              if (urlOk) void loader.fetchUrl(url.trim());
            }}
          >
            <Field label="Firmware URL" wide>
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
              Fetch
            </Button>
          </form>
          {loader.busy === 'url' && loader.progress ? (
            <Download progress={loader.progress} cancelling={loader.cancelling} onCancel={loader.cancelDownload} />
          ) : null}
        </Card>
      </div>
      {loader.busy === 'drop' ? <Note>Reading the dropped file…</Note> : null}
      {loader.busy === 'inspect' ? <Note>Inspecting the file again…</Note> : null}
      {loader.error === DOWNLOAD_CANCELLED ? (
        <Note>Download cancelled. The firmware loaded before is unchanged.</Note>
      ) : (
        <ErrorNote error={loader.error} title="The firmware could not be loaded" />
      )}

      {!firmware ? (
        <Empty icon="file">
          No firmware loaded yet. Choose a file, fetch one from a link, or drop an .mva file on the window.
        </Empty>
      ) : (
        <div class="inspection">
          <div class="file-line">
            <Icon name={firmware.source === 'url' ? 'globe' : firmware.source === 'drop' ? 'drop' : 'file'} />
            <div class="grow">
              <div class="file-origin" title={firmware.origin}>
                {firmware.origin}
              </div>
              {firmware.path !== firmware.origin ? <div class="muted small mono">saved as {firmware.path}</div> : null}
            </div>
            <Button kind="quiet" icon="trash" onClick={onClear}>
              Forget
            </Button>
          </div>
          <ErrorNote error={firmware.error} title="This file cannot be inspected" />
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
  const { bytes, total } = progress;
  const pct = total ? Math.min(100, Math.round((bytes / total) * 1000) / 10) : null;
  return (
    <div class="download">
      <div class="download-head">
        <span class="small" role="status">
          {total
            ? `${formatBytes(bytes)} of ${formatBytes(total)}`
            : bytes > 0
              ? `${formatBytes(bytes)} so far`
              : 'Connecting…'}
        </span>
        <Button kind="danger" icon="stop" busy={cancelling} onClick={onCancel}>
          {cancelling ? 'Cancelling…' : 'Cancel download'}
        </Button>
      </div>
      <div
        class={'bar' + (pct === null ? ' bar-unknown' : '')}
        role="progressbar"
        aria-label="Download progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct ?? undefined}
        aria-valuetext={pct === null ? `${formatBytes(bytes)} so far` : undefined}
      >
        <div class="bar-fill" style={{ width: `${pct ?? 100}%` }} />
      </div>
    </div>
  );
}
