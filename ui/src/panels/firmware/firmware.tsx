import './firmware.css';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, listen } from '../../bridge';
import { layoutFlashMap } from './flashmap';
import { addr32, hex2, hex4 } from '../../lib/hex';
import { formatBytes, formatDuration, groupDigits } from '../../lib/format';
import { estimateFlashTime } from '../flash/progress';
import { DOWNLOAD_CANCELLED, warningText } from '../../lib/messages';
import { firmwareVersion } from '../../lib/version';
import type { MvaInfo } from '../../types';
import { inspectAgain, type DownloadProgress, type Firmware } from './source';
import { Button, Card, Check, Empty, ErrorNote, Field, Icon, Note, Panel, Scroll } from '../../ui';

export type { DownloadProgress, Firmware } from './source';

export const MAX_DROP_BYTES = 64 * 1024 * 1024;

/** Loading firmware from the three sources; each ends in an inspection. */
export function useFirmwareLoader(onLoaded: (f: Firmware) => void) {
  const [busy, setBusy] = useState<null | 'file' | 'url' | 'drop' | 'inspect'>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const downloading = useRef(false);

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
        onLoaded({ source, origin, path, info, error: null, version: firmwareVersion(info, bytes) });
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
        title: 'Choose an MVA firmware file',
        filters: [{ name: 'MVA firmware', extensions: ['mva'] }],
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
      if (file.size > MAX_DROP_BYTES)
        throw `${file.name} is ${formatBytes(file.size)}; firmware files are far smaller.`;
      const bytes = new Uint8Array(await file.arrayBuffer());
      const path = await invoke<string>('save_temp_mva', { bytes });
      await inspect('drop', file.name, path, bytes);
    });

  /** The file looked at again after it changed on disk: from its origin, or no longer under its name. */
  const reinspect = (f: Firmware) => {
    const again = inspectAgain(f);
    if ('fetch' in again) return fetchUrl(again.fetch);
    return run('inspect', () => inspect(again.read.source, again.read.origin, again.read.path));
  };

  return { busy, error, progress, cancelling, choose, fetchUrl, cancelDownload, drop, reinspect };
}

export type Loader = ReturnType<typeof useFirmwareLoader>;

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

function Inspection({ info, version }: { info: MvaInfo; version: string | null }) {
  const { mva, basic, plan } = info;
  const meta = mva.code_meta;
  const t = estimateFlashTime(plan, info);
  return (
    <>
      <div class="facts">
        <div class="fact">
          <span class="fact-label">Chip</span>
          <span class="fact-value">{mva.chip_name === '?' ? 'Unknown chip' : mva.chip_name}</span>
          <span class="fact-sub mono">code 0x{hex4(mva.chip_key)}</span>
        </div>
        <div class="fact">
          <span class="fact-label">Version</span>
          <span class="fact-value fact-text" title={version ?? undefined}>
            {version ?? '—'}
          </span>
          <span class="fact-sub">{version ? 'from the Version block' : 'not in the file’s first bytes'}</span>
        </div>
        <div class="fact">
          <span class="fact-label">Size</span>
          <span class="fact-value">{formatBytes(mva.total_size)}</span>
          <span class="fact-sub">
            {groupDigits(mva.total_size)} bytes · {mva.block_count} blocks
          </span>
        </div>
        <div class={'fact ' + (mva.crc_ok ? 'fact-ok' : 'fact-bad')}>
          <span class="fact-label">CRC</span>
          <span class="fact-value">{mva.crc_ok ? 'Matches' : 'Mismatch'}</span>
          <span class="fact-sub mono">
            computed 0x{hex4(mva.crc_computed)} · stored 0x{hex4(mva.crc_stored)}
          </span>
        </div>
        <div class="fact">
          <span class="fact-label">Expected flash time</span>
          <span class="fact-value">{t.totalMs < 1000 ? 'under 1 s' : `≈ ${formatDuration(t.totalMs)}`}</span>
          <span class="fact-sub">
            {t.flashbootMs !== null
              ? `+ ${formatDuration(t.flashbootMs)} with FlashBoot`
              : 'plus restart and bootloader wait'}
          </span>
        </div>
      </div>
      {!mva.crc_ok ? (
        <Note kind="warn">
          This file cannot be flashed: the CRC stored in it does not match its content, so it is damaged. Get a fresh
          copy of the firmware.
        </Note>
      ) : null}
      {basic.warnings.length > 0 ? (
        <div class="note note-warn">
          <Icon name="warn" />
          <div>
            <strong>Warnings about the code metadata</strong>
            <ul class="plain">
              {basic.warnings.map((w, i) => (
                <li key={i}>
                  {warningText(w)} <span class="muted mono small raw">{w}</span>
                </li>
              ))}
            </ul>
          </div>
        </div>
      ) : null}

      <Card title="Flash map">
        <FlashMap info={info} />
      </Card>

      <div class="two">
        <Card title="Write plan">
          {plan.length === 0 ? (
            <p class="muted">This file has no Code, Const or Config region to write.</p>
          ) : (
            <Scroll label="Write plan">
              <table class="table">
                <thead>
                  <tr>
                    <th scope="col">Region</th>
                    <th scope="col">Address</th>
                    <th scope="col" class="num">
                      Bytes
                    </th>
                    <th scope="col" class="num">
                      Chunks
                    </th>
                    <th scope="col" class="num">
                      Erase wait
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {plan.map((p, i) => (
                    <tr key={i}>
                      <td>{p.label}</td>
                      <td class="mono">{addr32(p.flash_addr)}</td>
                      <td class="num">{groupDigits(p.len)}</td>
                      <td class="num">{p.n_chunks}</td>
                      <td class="num">{groupDigits(p.erase_wait_ms)} ms</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </Scroll>
          )}
          <p class="muted small">
            Each chunk is 4096 bytes sent as 16 reports with 5 ms pauses; fixed waits alone take{' '}
            {formatDuration(t.fixedMs)}. The chip decides which regions it wants.
          </p>
        </Card>
        <Card title="Code metadata">
          {meta ? (
            <ul class="checks">
              <Check ok={meta.hdr_magic_ok}>Header magic {meta.hdr_magic_ok ? 'present' : 'missing'}</Check>
              <Check ok={meta.hdr2_magic_ok}>Second header magic {meta.hdr2_magic_ok ? 'present' : 'missing'}</Check>
              <Check ok={meta.flashboot_size_checksum_ok}>
                FlashBoot size {groupDigits(meta.flashboot_size)} bytes, checksum 0x{hex2(meta.flashboot_size_checksum)}{' '}
                {meta.flashboot_size_checksum_ok ? 'agrees' : 'disagrees'}
              </Check>
              <Check ok={meta.const_addr_ok}>
                Const address in code {addr32(meta.const_addr_in_code)}{' '}
                {meta.const_addr_ok ? 'agrees with the Const block' : 'differs from the Const block'}
              </Check>
              <Check ok={null}>Config address in code {addr32(meta.config_addr_in_code)}</Check>
              <Check ok={null}>
                Code {groupDigits(meta.code_size)} bytes at {addr32(meta.code_flash_addr)}
              </Check>
              <Check ok={null}>
                {meta.encrypted ? 'Encrypted' : 'Not encrypted'} (flag 0x{hex2(meta.encrypt_flag)})
              </Check>
              <Check ok={null}>
                CRCs: all code 0x{hex24(meta.all_code_crc)}, fast code 0x{hex24(meta.fast_code_crc)}
              </Check>
              <Check ok={null}>
                Dual-bank marker{' '}
                {meta.dual_bank_marker === null
                  ? 'absent'
                  : `0x${hex2(meta.dual_bank_marker)}${meta.dual_bank_marker === 0x46 || meta.dual_bank_marker === 0xff ? ' (adds a 4 s wait after FlashBoot)' : ''}`}
              </Check>
            </ul>
          ) : (
            <p class="muted">No code metadata: the file has no Code block of at least 256 bytes.</p>
          )}
        </Card>
      </div>

      <Card title="Blocks">
        <Scroll label="Blocks">
          <table class="table">
            <thead>
              <tr>
                <th scope="col">#</th>
                <th scope="col">Kind</th>
                <th scope="col" class="num">
                  File offset
                </th>
                <th scope="col" class="num">
                  Length
                </th>
                <th scope="col">Flash address</th>
                <th scope="col" class="num">
                  Payload
                </th>
              </tr>
            </thead>
            <tbody>
              {mva.blocks.map((b, i) => (
                <tr key={i}>
                  <td>{i + 1}</td>
                  <td>
                    {b.name} <span class="muted mono">(0x{hex2(b.id)})</span>
                  </td>
                  <td class="num mono">0x{b.file_offset.toString(16)}</td>
                  <td class="num">{groupDigits(b.len_in_file)}</td>
                  <td class="mono">{b.has_flash_addr ? addr32(b.flash_addr) : '—'}</td>
                  <td class="num">{groupDigits(b.payload_len)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Scroll>
        <p class="muted small">
          {mva.bytes_after_last_block === 0
            ? 'The last block ends right at the CRC trailer.'
            : mva.bytes_after_last_block > 0
              ? `${groupDigits(mva.bytes_after_last_block)} bytes after the last block are not covered by any block.`
              : `The last block runs ${-mva.bytes_after_last_block} bytes into the CRC trailer.`}
        </p>
      </Card>

      <div class="two">
        <Card title="FlashBoot mini-MVA">
          {info.mini ? (
            <>
              <dl class="kv">
                <dt>Total</dt>
                <dd>
                  {groupDigits(info.mini.total_len)} bytes ({groupDigits(info.mini.raw_len)} raw +{' '}
                  {groupDigits(info.mini.hdr_len)} header + 4 CRC)
                </dd>
                <dt>CRC</dt>
                <dd class="mono">0x{hex4(info.mini.crc)}</dd>
              </dl>
              <div class="field-label">First bytes</div>
              <pre class="hex">{info.mini.head_hex}</pre>
              <div class="field-label">Last bytes</div>
              <pre class="hex">{info.mini.tail_hex}</pre>
            </>
          ) : (
            <>
              <p class="muted">No FlashBoot image can be built from this file:</p>
              <p class="error-text">{info.mini_err}</p>
            </>
          )}
        </Card>
        <Card title="BASIC command body">
          <dl class="kv">
            <dt>Code</dt>
            <dd>{basic.has_code ? `${groupDigits(basic.code_size)} bytes` : 'none'}</dd>
            <dt>Const</dt>
            <dd>
              {basic.has_const ? `${groupDigits(basic.const_size)} bytes at ${addr32(basic.const_addr)}` : 'none'}
            </dd>
            <dt>Config</dt>
            <dd>
              {basic.has_config ? `${groupDigits(basic.config_size)} bytes at ${addr32(basic.config_addr)}` : 'none'}
            </dd>
          </dl>
          <div class="field-label">56 bytes</div>
          <pre class="hex">{info.basic_hex}</pre>
        </Card>
      </div>
    </>
  );
}

const hex24 = (n: number) => n.toString(16).toUpperCase().padStart(6, '0');

const REGION_CLASS: Record<string, string> = {
  FlashBoot: 'r-boot',
  Code: 'r-code',
  Const: 'r-const',
  Config: 'r-config',
};

export function FlashMap({ info }: { info: MvaInfo }) {
  const map = layoutFlashMap(info.mva.flash_map, { minWidth: 2.5 });
  if (map.segments.length === 0) return <p class="muted">No flash map: the file carries no code metadata.</p>;
  const laneH = 34;
  return (
    <div>
      <div
        class="fmap"
        style={{ height: `${map.lanes * laneH + 8}px` }}
        role="img"
        aria-label={`Flash map from ${addr32(map.lo)} to ${addr32(map.hi)}`}
      >
        {map.gaps.map((g, i) => (
          <div
            key={'g' + i}
            class={'fmap-gap' + (g.shortened ? ' is-short' : '')}
            style={{ left: `${g.left}%`, width: `${g.width}%` }}
            title={`Gap ${addr32(g.start)}–${addr32(g.end)} (${groupDigits(g.end - g.start)} bytes)`}
          >
            {g.shortened ? <span aria-hidden="true">≈</span> : null}
          </div>
        ))}
        {map.segments.map((s, i) => (
          <div
            key={'s' + i}
            class={'fmap-seg ' + (REGION_CLASS[s.name] ?? 'r-other') + (s.size === 0 ? ' is-empty' : '')}
            style={{
              left: `${s.left}%`,
              width: `${s.width}%`,
              top: `${4 + s.lane * laneH}px`,
              height: `${laneH - 6}px`,
            }}
            title={`${s.name}: ${addr32(s.start)}–${addr32(s.end)} (${groupDigits(s.size)} bytes)`}
          >
            <span>{s.name}</span>
          </div>
        ))}
        {map.overlaps.map((o, i) => (
          <div
            key={'o' + i}
            class="fmap-overlap"
            style={{ left: `${o.left}%`, width: `${o.width}%` }}
            title={`Overlap ${addr32(o.start)}–${addr32(o.end)}`}
          />
        ))}
      </div>
      <div class="fmap-axis mono small">
        <span>{addr32(map.lo)}</span>
        <span>{addr32(map.hi)}</span>
      </div>
      <Scroll label="Flash regions">
        <table class="table compact">
          <tbody>
            {map.segments.map((s, i) => (
              <tr key={i}>
                <td>
                  <span class={'swatch ' + (REGION_CLASS[s.name] ?? 'r-other')} />
                  {s.name}
                </td>
                <td class="mono">
                  {addr32(s.start)} – {addr32(s.end)}
                </td>
                <td class="num">{groupDigits(s.size)} bytes</td>
              </tr>
            ))}
            {map.gaps.map((g, i) => (
              <tr key={'g' + i} class="muted">
                <td>
                  <span class="swatch gap" />
                  Gap
                </td>
                <td class="mono">
                  {addr32(g.start)} – {addr32(g.end)}
                </td>
                <td class="num">
                  {groupDigits(g.end - g.start)} bytes{g.shortened ? ', drawn shortened' : ''}
                </td>
              </tr>
            ))}
            {map.overlaps.map((o, i) => (
              <tr key={'o' + i} class="bad-text">
                <td>
                  <span class="swatch overlap" />
                  Overlap
                </td>
                <td class="mono">
                  {addr32(o.start)} – {addr32(o.end)}
                </td>
                <td class="num">
                  {o.between?.join(' and ')}: {groupDigits(o.end - o.start)} bytes
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Scroll>
    </div>
  );
}
