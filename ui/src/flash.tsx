import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Tab } from './app';
import { errorText, invoke } from './bridge';
import type { Firmware } from './firmware';
import { hex4 } from './hex';
import { activeStep, phaseText, STEP_TITLES, STEPS, type FlashRun, type StepId } from './phase';
import { expectedRegions, formatBytes, formatDuration, formatRate, groupDigits, overallProgress, RateMeter, REGION_ORDER, timeLeftMs } from './progress';
import { deviceName, isBootloader, type FlashOptions, type LogEvent, type UsbDev } from './types';
import { Button, Card, Empty, Icon, Panel } from './ui';

type Start = (a: { bus: number; address: number; path: string; options: FlashOptions }) => void;

const OPTION_TEXT: { key: keyof FlashOptions; title: string; text: string }[] = [
  {
    key: 'dry_run',
    title: 'Rehearse only (dry run)',
    text: 'Goes through every step and wait but sends nothing to the chip, so nothing is written. The controller is still restarted into its bootloader and stays there afterwards.',
  },
  {
    key: 'allow_flashboot',
    title: 'Allow FlashBoot',
    text: 'Also replaces the FlashBoot loader when the chip asks for it. Leave this off unless the loader itself must be renewed: without it the loader is kept and skipped with a warning.',
  },
  {
    key: 'ignore_flags',
    title: 'Write every region',
    text: 'Writes Code, Const and Config whatever the chip says it needs. Normally the chip is asked first and only the regions it flags are written.',
  },
];

export function FlashPanel(props: { target: UsbDev | null; targetKey: string | null; firmware: Firmware | null; run: FlashRun | null; flashing: boolean; onStart: Start; onGo: (t: Tab) => void }) {
  const { target, targetKey, firmware, run, flashing, onStart, onGo } = props;
  const [options, setOptions] = useState<FlashOptions>({ dry_run: false, allow_flashboot: false, ignore_flags: false });
  const [confirming, setConfirming] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [current, setCurrent] = useState<{ device: string; file: string; options: FlashOptions } | null>(null);
  const info = firmware?.info ?? null;
  const ready = !!target && !!info && !flashing;

  useEffect(() => {
    if (!flashing) setCancelling(false);
  }, [flashing]);

  const begin = () => {
    if (!target || !firmware) return;
    setConfirming(false);
    setCurrent({ device: `${deviceName(target)} (${target.bus}:${target.address})`, file: firmware.origin, options });
    onStart({ bus: target.bus, address: target.address, path: firmware.path, options });
  };

  const cancel = async () => {
    setCancelling(true);
    await invoke('cancel_flash').catch(() => undefined);
  };

  return (
    <Panel
      id="flash"
      title="Flash"
      icon="bolt"
      actions={
        flashing ? (
          <Button kind="danger" icon="stop" busy={cancelling} onClick={cancel}>
            {cancelling ? 'Cancelling…' : 'Cancel'}
          </Button>
        ) : null
      }
    >
      {confirming && target && info && firmware ? <Confirm target={target} firmware={firmware} options={options} onYes={begin} onNo={() => setConfirming(false)} /> : null}

      {run && current ? (
        <p class="run-what small muted">
          {current.file} → {current.device}
          {current.options.dry_run ? ' · dry run' : ''}
          {current.options.allow_flashboot ? ' · FlashBoot allowed' : ''}
          {current.options.ignore_flags ? ' · every region' : ''}
        </p>
      ) : null}
      {run ? <RunView run={run} firmware={firmware} options={current?.options ?? options} flashing={flashing} /> : null}
      {flashing ? null : (
        <>
          {run ? <h3 class="section-title">Flash again</h3> : null}
          <div class="flash-setup">
            <Card title="What will be written where">
              <dl class="kv">
                <dt>Target</dt>
                <dd>
                  {target ? (
                    <>
                      {deviceName(target)}{' '}
                      <span class="mono muted">
                        {hex4(target.vendor_id)}:{hex4(target.product_id)} · bus {target.bus} addr {target.address}
                      </span>
                      {isBootloader(target) ? <div class="small muted">Already in its bootloader: no restart needed.</div> : null}
                    </>
                  ) : (
                    <span class="muted">
                      {targetKey ? `${targetKey} is no longer attached. ` : 'None. '}
                      <a href="#" onClick={(e) => (e.preventDefault(), onGo('devices'))}>
                        Choose a device
                      </a>
                    </span>
                  )}
                </dd>
                <dt>Firmware</dt>
                <dd>
                  {info ? (
                    <>
                      <span class="file-origin">{firmware!.origin}</span>
                      <div class="small muted">
                        {info.mva.chip_name} · {formatBytes(info.mva.total_size)} · CRC {info.mva.crc_ok ? 'matches' : <span class="bad-text">does not match</span>}
                      </div>
                    </>
                  ) : (
                    <span class="muted">
                      {firmware?.error ? 'The loaded file could not be inspected. ' : 'None. '}
                      <a href="#" onClick={(e) => (e.preventDefault(), onGo('firmware'))}>
                        Load a firmware file
                      </a>
                    </span>
                  )}
                </dd>
              </dl>
            </Card>
            <Card title="Options">
              <div class="options">
                {OPTION_TEXT.map((o) => (
                  <label key={o.key} class="option">
                    <input type="checkbox" checked={options[o.key]} disabled={flashing} onChange={(e) => setOptions({ ...options, [o.key]: e.currentTarget.checked })} />
                    <span>
                      <strong>{o.title}</strong>
                      <span class="small muted">{o.text}</span>
                    </span>
                  </label>
                ))}
              </div>
            </Card>
          </div>
          <div class="flash-go">
            <Button kind="primary" icon="bolt" disabled={!ready} onClick={() => (options.dry_run ? begin() : setConfirming(true))}>
              {options.dry_run ? 'Start dry run' : 'Write firmware…'}
            </Button>
            <span class="muted small">
              {flashing ? 'A flash is running. Keep the controller connected.' : !target ? 'Select a target device first.' : !info ? 'Load a firmware file first.' : info.mva.crc_ok ? 'You will be asked to confirm before anything is written.' : 'This file will be refused because its CRC does not match.'}
            </span>
          </div>

        </>
      )}
      {!run ? <Empty icon="bolt">The steps, progress and log of a flash appear here.</Empty> : null}
    </Panel>
  );
}

function Confirm({ target, firmware, options, onYes, onNo }: { target: UsbDev; firmware: Firmware; options: FlashOptions; onYes: () => void; onNo: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
  }, []);
  const info = firmware.info!;
  return (
    <dialog ref={ref} class="dialog" aria-labelledby="confirm-title" onCancel={(e) => (e.preventDefault(), onNo())}>
      <h3 id="confirm-title">
        <Icon name="warn" />
        Write this firmware into the controller?
      </h3>
      <dl class="kv">
        <dt>Controller</dt>
        <dd>
          {deviceName(target)} <span class="mono muted">bus {target.bus} addr {target.address}</span>
        </dd>
        <dt>File</dt>
        <dd class="file-origin">{firmware.origin}</dd>
        <dt>Chip</dt>
        <dd>{info.mva.chip_name}</dd>
        <dt>Regions</dt>
        <dd>
          {options.ignore_flags ? 'Code, Const and Config, whatever the chip asks' : 'those the chip asks for'}
          {options.allow_flashboot ? ', FlashBoot included if asked' : ', FlashBoot kept'}
        </dd>
      </dl>
      <p class="small">
        {isBootloader(target) ? 'The chip is already in its bootloader.' : 'The controller restarts into its bootloader first.'} Do not unplug it until the report appears; an interrupted write leaves it in its bootloader and the
        flash must be run again.
      </p>
      <div class="dialog-actions">
        <Button onClick={onNo} autoFocus>
          Go back
        </Button>
        <Button kind="primary" icon="bolt" onClick={onYes}>
          Write firmware
        </Button>
      </div>
    </dialog>
  );
}

const STEP_ICON: Record<string, string> = { done: 'check', failed: 'warn', skipped: 'chevron', pending: 'chevron' };

function RunView({ run, firmware, options, flashing }: { run: FlashRun; firmware: Firmware | null; options: FlashOptions; flashing: boolean }) {
  // Rate from the overall bytes, measured on the progress events' own times.
  const meter = useRef(new RateMeter(4000));
  const lastStart = useRef(-1);
  if (lastStart.current !== run.startedAt) {
    meter.current = new RateMeter(4000);
    lastStart.current = run.startedAt;
  }
  const expected = useMemo(() => (firmware?.info ? expectedRegions(firmware.info, options, run.flags) : []), [firmware, options, run.flags]);
  const overall = overallProgress(expected, run.regions);
  const stamp = useRef(0);
  const regionCount = Object.values(run.regions).reduce((n, r) => n + r.bytes_done, 0);
  if (regionCount !== stamp.current) {
    stamp.current = regionCount;
    meter.current.add(performance.now(), overall.done);
  }
  const rate = meter.current.rate();
  const left = timeLeftMs(overall.total - overall.done, rate);
  const labels = REGION_ORDER.filter((l) => run.regions[l] || expected.some((e) => e.label === l));
  const at = activeStep(run);

  return (
    <div class="run">
      <Outcome run={run} />
      <div class="run-top">
        <ol class="steps" aria-label="Flash steps">
          {STEPS.map((s: StepId) => (
            <li key={s} class={'step step-' + run.steps[s]} aria-current={at === s ? 'step' : undefined}>
              <span class="step-mark" aria-hidden="true">
                {run.steps[s] === 'active' ? <span class="spinner" /> : <Icon name={STEP_ICON[run.steps[s]]} />}
              </span>
              <span class="step-title">{STEP_TITLES[s]}</span>
              <span class="sr-only">: {run.steps[s]}</span>
            </li>
          ))}
        </ol>
        {run.outcome ? null : (
          <div class="phase" role="status" aria-live="polite">
            {flashing ? <span class="spinner" aria-hidden="true" /> : null}
            <strong>{phaseText(run)}</strong>
          </div>
        )}
      </div>

      <div class="run-grid">
        <Card title="Progress">
          <div class="progress-row overall">
            <div class="progress-head">
              <strong>Overall</strong>
              <span class="mono small">
                {formatBytes(overall.done)} of {overall.total > 0 ? formatBytes(overall.total) : '—'}
              </span>
            </div>
            <Bar fraction={overall.fraction} label="Overall progress" />
            <div class="progress-foot small muted">
              <span>{Math.round(overall.fraction * 100)}%</span>
              <span>{formatRate(rate)}</span>
              <span>{flashing ? `${formatDuration(left)} left (plus erase waits)` : ''}</span>
            </div>
          </div>
          {labels.length === 0 ? <p class="muted small">Region bars appear once the chip has said which regions it wants.</p> : null}
          {labels.map((l) => {
            const p = run.regions[l];
            const total = p?.bytes_total ?? expected.find((e) => e.label === l)?.total ?? 0;
            const done = p?.bytes_done ?? 0;
            const st = run.steps[l as StepId];
            return (
              <div key={l} class={'progress-row pr-' + st}>
                <div class="progress-head">
                  <span>{l}</span>
                  <span class="mono small">
                    {p ? `${chunksDone(p)} of ${p.total_chunks} chunks · ` : ''}
                    {groupDigits(done)} / {groupDigits(total)} bytes
                    {st === 'skipped' ? ' · skipped' : ''}
                  </span>
                </div>
                <Bar fraction={total > 0 ? done / total : 0} label={`${l} progress`} />
              </div>
            );
          })}
        </Card>
        <Card title="Chip's upload flags">
          {run.flags ? (
            <>
              <ul class="flags">
                {(
                  [
                    ['Code', run.flags.code],
                    ['Const', run.flags.konst],
                    ['Config', run.flags.config],
                    ['FlashBoot', run.flags.flashboot],
                  ] as const
                ).map(([name, on]) => (
                  <li key={name} class={'flag' + (on ? ' is-on' : '')}>
                    <Icon name={on ? 'check' : 'chevron'} />
                    {name}
                    <span class="small muted">{on ? 'wanted' : 'not flagged'}</span>
                  </li>
                ))}
              </ul>
              <div class="small muted mono">raw 0x{(run.flags.raw >>> 0).toString(16).padStart(8, '0')}</div>
            </>
          ) : (
            <p class="muted small">The chip has not answered yet.</p>
          )}
        </Card>
      </div>
      <LogView log={run.log} />
    </div>
  );
}

/** Chunks are written 1..n-1 then 0, so the index alone does not say how many are done. */
function chunksDone(p: { bytes_done: number; total_chunks: number }): number {
  return Math.min(p.total_chunks, Math.ceil(p.bytes_done / 4096));
}

function Bar({ fraction, label }: { fraction: number; label: string }) {
  const pct = Math.round(Math.max(0, Math.min(1, fraction)) * 1000) / 10;
  return (
    <div class="bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
      <div class="bar-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}

function Outcome({ run }: { run: FlashRun }) {
  const o = run.outcome;
  if (!o) return null;
  if (o.kind === 'error') {
    return (
      <div class={'outcome ' + (o.cancelled ? 'outcome-cancel' : 'outcome-bad')} role="alert">
        <Icon name={o.cancelled ? 'stop' : 'warn'} />
        <div>
          <div class="outcome-title">{o.cancelled ? 'The flash was cancelled' : 'The flash failed'}</div>
          <p class="error-text outcome-error">{o.error}</p>
          <p class="small">{o.cancelled ? 'Whatever was written so far stays; the chip waits in its bootloader. Run the flash again to complete it.' : 'The controller may be left in its bootloader; the log below shows the last step.'}</p>
        </div>
      </div>
    );
  }
  const r = o.report;
  const wrote = [r.wrote_flashboot && 'FlashBoot', r.wrote_code && 'Code', r.wrote_const && 'Const', r.wrote_config && 'Config'].filter(Boolean) as string[];
  return (
    <div class="outcome outcome-ok" role="status">
      <Icon name="check" />
      <div class="grow">
        <div class="outcome-title">{wrote.length > 0 ? 'Flash complete' : 'Nothing was written'}</div>
        <dl class="kv">
          <dt>Written</dt>
          <dd>{wrote.length > 0 ? wrote.join(', ') : 'none'}</dd>
          <dt>Skipped</dt>
          <dd>
            {r.skipped.length === 0 ? (
              'none'
            ) : (
              <ul class="plain">
                {r.skipped.map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ul>
            )}
          </dd>
        </dl>
        {r.basic.warnings.length > 0 ? (
          <p class="small">
            Warnings:{' '}
            {r.basic.warnings.map((w, i) => (
              <span key={i} class="error-text">
                {w}
                {i < r.basic.warnings.length - 1 ? '; ' : ''}
              </span>
            ))}
          </p>
        ) : null}
      </div>
    </div>
  );
}

function logText(log: LogEvent[]): string {
  return log.map((l) => `[${l.level}] ${l.msg}`).join('\n') + '\n';
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // The clipboard API may be refused outside a secure context; fall back to a selection copy.
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  const ok = document.execCommand('copy');
  ta.remove();
  if (!ok) throw 'The clipboard is not available.';
}

function LogView({ log }: { log: LogEvent[] }) {
  const box = useRef<HTMLOListElement>(null);
  const [note, setNote] = useState<string | null>(null);
  const stick = useRef(true);
  useEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [log.length]);

  // The file system is read-only for the page, so the log leaves as a download;
  // the window asks where to put it.
  const save = () => {
    const url = URL.createObjectURL(new Blob([logText(log)], { type: 'text/plain' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = `tonvale-flash-${new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19)}.log`;
    document.body.appendChild(a);
    a.click();
    a.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 60000);
    setNote(`Saving as ${a.download}`);
  };

  return (
    <Card
      class="log-card"
      title={
        <span class="row-between">
          <span>Log</span>
          <span class="row">
            <Button
              kind="quiet"
              icon="copy"
              disabled={log.length === 0}
              onClick={() =>
                copyText(logText(log)).then(
                  () => setNote('Log copied to the clipboard.'),
                  (e) => setNote(errorText(e)),
                )
              }
            >
              Copy
            </Button>
            <Button kind="quiet" icon="save" disabled={log.length === 0} onClick={save}>
              Save…
            </Button>
          </span>
        </span>
      }
    >
      {note ? (
        <p class="small muted" role="status">
          {note}
        </p>
      ) : null}
      <ol
        class="log"
        ref={box}
        tabIndex={0}
        aria-label="Flash log"
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {log.map((l, i) => (
          <li key={i} class={'log-' + l.level}>
            <span class="log-level">{l.level}</span>
            <span class="log-msg">{l.msg}</span>
          </li>
        ))}
      </ol>
    </Card>
  );
}

