import './flash.css';
import { Fragment } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Tab } from '../../app';
import { errorText } from '../../bridge';
import { formatBytes, formatDuration, formatRate, groupDigits } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import { skipText, warningText } from '../../lib/messages';
import { deviceName, isBootloader, type FlashOptions, type MvaInfo, type UsbDev } from '../../types';
import { Button, Card, ConfirmDialog, Empty, Icon, Panel } from '../../ui';
import type { Firmware } from '../firmware/firmware';
import {
  activeStep,
  failedStep,
  phaseText,
  STEP_TITLES,
  STEPS,
  type FlashRun,
  type LogLine,
  type StepId,
} from './phase';
import { expectedRegions, overallProgress, RateMeter, REGION_ORDER, timeLeftMs } from './progress';
import { refusal } from './readiness';
import {
  dryRun,
  optionsText,
  recordFields,
  recordFileName,
  recordText,
  stepWord,
  verdict,
  wroteRegions,
  type FlashJob,
} from './record';

export { jobView } from './record';

type Start = (unit: UsbDev, firmware: Firmware, options: FlashOptions) => void;

const OPTION_TEXT: { key: keyof FlashOptions; title: string; text: string }[] = [
  {
    key: 'dry_run',
    title: 'Rehearse only (dry run)',
    text: 'Walks through every region and wait without sending anything to the chip, so nothing is written. The controller is still restarted into its bootloader and stays there until you flash it for real. Unticks itself after each run.',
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

export function FlashPanel(props: {
  target: UsbDev | null;
  /** The unit's serial, also while it sits in its serial-less bootloader. */
  targetSerial: string | null;
  goneText: string;
  firmware: Firmware | null;
  run: FlashRun | null;
  job: FlashJob | null;
  flashing: boolean;
  onStart: Start;
  onCancel: () => Promise<void>;
  onGo: (t: Tab) => void;
  onReinspect: () => void;
}) {
  const { target, targetSerial, goneText, firmware, run, job, flashing, onStart, onCancel, onGo, onReinspect } = props;
  const serial = target?.serial || (target && isBootloader(target) ? targetSerial : null) || null;
  const [options, setOptions] = useState<FlashOptions>({ dry_run: false, allow_flashboot: false, ignore_flags: false });
  const [confirming, setConfirming] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const outcomeRef = useRef<HTMLElement>(null);
  const info = firmware?.info ?? null;
  const refused = info ? refusal(info, options) : null;
  const ready = !!target && !!info && !flashing && !refused;

  // Focus follows the flash: to Cancel when it starts, to the outcome when it ends.
  // The rehearsal box unticks after every run, so the next unit is not rehearsed by mistake.
  const was = useRef(flashing);
  useEffect(() => {
    if (flashing && !was.current) cancelRef.current?.focus();
    if (!flashing && was.current) {
      setCancelling(false);
      setOptions((o) => ({ ...o, dry_run: false }));
      outcomeRef.current?.focus();
    }
    was.current = flashing;
  }, [flashing]);

  const begin = () => {
    if (!target || !firmware || !ready) return;
    setConfirming(false);
    onStart(target, firmware, options);
  };

  const cancel = async () => {
    setCancelling(true);
    await onCancel();
  };

  const why = flashing
    ? 'A flash is running. Keep the controller connected.'
    : !target
      ? 'Select a target device first.'
      : !firmware
        ? 'Load a firmware file first.'
        : !info
          ? 'The loaded file could not be inspected.'
          : refused
            ? refused
            : options.dry_run
              ? 'You will be asked to confirm. Nothing is written, but the controller restarts into its bootloader.'
              : 'You will be asked to confirm before anything is written.';

  return (
    <Panel
      id="flash"
      title="Flash"
      icon="bolt"
      actions={
        flashing ? (
          <Button kind="danger" icon="stop" busy={cancelling} onClick={cancel} btnRef={cancelRef}>
            {cancelling ? 'Cancelling…' : 'Cancel'}
          </Button>
        ) : null
      }
    >
      {confirming && target && info && firmware ? (
        <ConfirmFlash
          target={target}
          serial={serial}
          firmware={firmware}
          info={info}
          options={options}
          onYes={begin}
          onNo={() => setConfirming(false)}
        />
      ) : null}

      {run && job ? (
        <RunView
          run={run}
          job={job}
          info={info}
          flashing={flashing}
          outcomeRef={outcomeRef}
          again={{ ready, why, onAgain: () => setConfirming(true) }}
          onReinspect={() => {
            onReinspect();
            onGo('firmware');
          }}
        />
      ) : null}
      {flashing ? null : (
        <section class="setup" aria-labelledby="setup-title">
          <h2 id="setup-title" class={run ? 'section-title' : 'sr-only'}>
            {run ? 'Next flash' : 'Set up the flash'}
          </h2>
          <div class="flash-setup">
            <Card title="What will be written where">
              <dl class="kv">
                <dt>Target</dt>
                <dd>
                  {target ? (
                    <>
                      {deviceName(target)}
                      {serial ? (
                        <>
                          {' '}
                          <span class="mono ident">{serial}</span>
                        </>
                      ) : null}
                      <div class="mono muted small ident">
                        {hex4(target.vendor_id)}:{hex4(target.product_id)} · bus {target.bus} addr {target.address}
                      </div>
                      {isBootloader(target) ? (
                        <div class="small muted">Already in its bootloader: no restart needed.</div>
                      ) : null}
                    </>
                  ) : (
                    <span class="muted">
                      {goneText}.{' '}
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
                        {firmware!.version ? `version ${firmware!.version} · ` : ''}
                        {info.mva.chip_name} · {formatBytes(info.mva.total_size)} · CRC 0x{hex4(info.mva.crc_computed)}{' '}
                        {info.mva.crc_ok ? 'matches' : <span class="bad-text">does not match</span>}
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
                    <input
                      type="checkbox"
                      checked={options[o.key]}
                      onChange={(e) => setOptions({ ...options, [o.key]: e.currentTarget.checked })}
                    />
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
            <Button
              kind="primary"
              icon="bolt"
              disabled={!ready}
              onClick={() => setConfirming(true)}
              aria-describedby="flash-why"
            >
              {options.dry_run ? 'Start dry run…' : 'Write firmware…'}
            </Button>
            <span id="flash-why" class={'small ' + (refused ? 'bad-text' : 'muted')}>
              {why}
            </span>
          </div>
        </section>
      )}
      {!run ? <Empty icon="bolt">The steps, progress and log of a flash appear here.</Empty> : null}
    </Panel>
  );
}

function ConfirmFlash(props: {
  target: UsbDev;
  serial: string | null;
  firmware: Firmware;
  info: MvaInfo;
  options: FlashOptions;
  onYes: () => void;
  onNo: () => void;
}) {
  const { target, serial, firmware, info, options, onYes, onNo } = props;
  const boot = isBootloader(target);
  return (
    <ConfirmDialog
      id="confirm"
      title={options.dry_run ? 'Rehearse this flash (dry run)?' : 'Write this firmware into the controller?'}
      yes={options.dry_run ? 'Start dry run' : 'Write firmware'}
      yesIcon="bolt"
      onYes={onYes}
      onNo={onNo}
    >
      <dl class="kv">
        <dt>Controller</dt>
        <dd>{deviceName(target)}</dd>
        <dt>Serial</dt>
        <dd class="mono ident">{serial ? serial + (target.serial ? '' : ' (seen before its bootloader)') : 'none'}</dd>
        <dt>At</dt>
        <dd class="mono ident">
          {hex4(target.vendor_id)}:{hex4(target.product_id)} · bus {target.bus} addr {target.address}
        </dd>
        <dt>File</dt>
        <dd class="file-origin">{firmware.origin}</dd>
        <dt>Version</dt>
        <dd>{firmware.version ?? 'not shown in the file'}</dd>
        <dt>Size</dt>
        <dd>{groupDigits(info.mva.total_size)} bytes</dd>
        <dt>CRC</dt>
        <dd class="mono">0x{hex4(info.mva.crc_computed)}</dd>
        <dt>Chip</dt>
        <dd>{info.mva.chip_name}</dd>
        <dt>Regions</dt>
        <dd>
          {options.dry_run || options.ignore_flags
            ? 'Code, Const and Config, whatever the chip asks'
            : 'those the chip asks for'}
          {options.allow_flashboot ? ', FlashBoot included if asked' : ', FlashBoot kept'}
        </dd>
      </dl>
      <p class="small">
        {options.dry_run
          ? `Nothing is written. ${boot ? 'The chip is already in its bootloader and stays there' : 'The controller still restarts into its bootloader and stays there'} until you flash it for real.`
          : `${boot ? 'The chip is already in its bootloader.' : 'The controller restarts into its bootloader first.'} Do not unplug it until the outcome appears; an interrupted write leaves it in its bootloader and the flash must be run again.`}
      </p>
    </ConfirmDialog>
  );
}

const STEP_ICON: Record<string, string> = { done: 'check', failed: 'warn', skipped: 'chevron', pending: 'chevron' };

function RunView(props: {
  run: FlashRun;
  job: FlashJob;
  info: MvaInfo | null;
  flashing: boolean;
  outcomeRef: { current: HTMLElement | null };
  again: { ready: boolean; why: string; onAgain: () => void };
  onReinspect: () => void;
}) {
  const { run, job, info, flashing } = props;
  const dry = dryRun(run, job);
  // Rate from the overall bytes, measured on the progress events' own times.
  const meter = useRef(new RateMeter(4000));
  const lastStart = useRef(-1);
  if (lastStart.current !== run.startedAt) {
    meter.current = new RateMeter(4000);
    lastStart.current = run.startedAt;
  }
  // The inspection that was confirmed, if it is still the one loaded, gives the expected sizes.
  const sameFile = info && info.mva.total_size === job.file.size && info.mva.crc_computed === job.file.crc;
  const expected = useMemo(
    () => (sameFile && info ? expectedRegions(info, job.options, run.flags) : []),
    [sameFile, info, job.options, run.flags],
  );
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
      {run.outcome ? (
        <Outcome
          run={run}
          job={job}
          again={props.again}
          onReinspect={props.onReinspect}
          outcomeRef={props.outcomeRef}
        />
      ) : null}
      <p class="run-what small muted">
        <span class="file-origin">{job.file.origin}</span> → {job.unit.name}
        {job.unit.serial ? (
          <>
            {' '}
            <span class="mono ident">{job.unit.serial}</span>
          </>
        ) : null}{' '}
        · options: {optionsText(job.options)}
      </p>
      <div class="run-top">
        <ol class="steps" aria-label="Flash steps">
          {STEPS.map((s: StepId) => {
            const st = run.steps[s];
            const word = stepWord(run, job, s);
            return (
              <li
                key={s}
                class={
                  'step step-' +
                  st +
                  (word === 'would write' ? ' step-rehearsed' : '') +
                  (word === 'not needed' ? ' step-unneeded' : '')
                }
                aria-current={at === s ? 'step' : undefined}
              >
                <span class="step-title">{STEP_TITLES[s]}</span>
                <span class="step-state">
                  <span class="step-mark" aria-hidden="true">
                    {st === 'active' ? <span class="spinner" /> : <Icon name={STEP_ICON[st]} />}
                  </span>
                  {word}
                </span>
              </li>
            );
          })}
        </ol>
        {run.outcome ? null : (
          <div class="phase" role="status" aria-live="polite">
            {flashing ? <span class="spinner" aria-hidden="true" /> : null}
            <strong>{phaseText(run, dry)}</strong>
          </div>
        )}
      </div>

      <div class="run-grid">
        <Card title="Progress">
          <div class="progress-row overall">
            <div class="progress-head">
              <strong>Overall{dry ? ' (rehearsal)' : ''}</strong>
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
          {labels.length === 0 ? (
            <p class="muted small">Region bars appear once the chip has said which regions it wants.</p>
          ) : null}
          {labels.map((l) => {
            const p = run.regions[l];
            const total = p?.bytes_total ?? expected.find((e) => e.label === l)?.total ?? 0;
            const done = p?.bytes_done ?? 0;
            const st = run.steps[l as StepId];
            return (
              <div key={l} class={'progress-row pr-' + st}>
                <div class="progress-head">
                  <span>
                    {l}
                    {dry ? <span class="muted small"> · would write</span> : null}
                  </span>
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
              {dry ? <p class="small muted">A dry run reads no answer: every region is walked through.</p> : null}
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

const TONE_ICON = { ok: 'check', amber: 'info', bad: 'warn', cancel: 'stop' } as const;

function Outcome(props: {
  run: FlashRun;
  job: FlashJob;
  again: { ready: boolean; why: string; onAgain: () => void };
  onReinspect: () => void;
  outcomeRef: { current: HTMLElement | null };
}) {
  const { run, job, again } = props;
  const [note, setNote] = useState<string | null>(null);
  const v = verdict(run, job);
  if (!v || !run.outcome) return null;
  const o = run.outcome;
  const dry = dryRun(run, job);
  const fields = recordFields(run, job, performance.now()).filter(([k]) => k !== 'Result');
  const failed = failedStep(run);

  const copy = () =>
    copyText(recordText(run, job, performance.now())).then(
      () => setNote('The record was copied to the clipboard.'),
      (e) => setNote(errorText(e)),
    );
  // The file system is read-only for the page, so the record leaves as a download;
  // the window asks where to put it.
  const save = () => {
    const name = recordFileName(job);
    const url = URL.createObjectURL(new Blob([recordText(run, job, performance.now())], { type: 'text/plain' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 60000);
    setNote(`Saving as ${name}`);
  };

  return (
    <section class={'outcome outcome-' + v.tone} ref={props.outcomeRef} tabIndex={-1} aria-labelledby="outcome-lead">
      <Icon name={TONE_ICON[v.tone]} />
      <div class="grow outcome-body">
        <p class="outcome-lead" id="outcome-lead">
          <strong class="outcome-title">{v.title}</strong> {v.lead}
        </p>
        {v.error && v.error.known && v.tone === 'bad' ? <p class="action">{v.error.action}</p> : null}
        <div class="outcome-actions">
          <Button
            kind="primary"
            icon="bolt"
            disabled={!again.ready}
            onClick={again.onAgain}
            title={again.ready ? undefined : again.why}
          >
            {dry ? 'Flash now…' : 'Flash again…'}
          </Button>
          {v.error?.family === 'file-changed' ? (
            <Button icon="refresh" onClick={props.onReinspect}>
              Inspect again
            </Button>
          ) : null}
          <Button icon="copy" onClick={() => void copy()}>
            Copy record
          </Button>
          <Button icon="save" onClick={save}>
            Save record…
          </Button>
        </div>
        {!again.ready ? <p class="small muted">{again.why}</p> : null}
        {note ? (
          <p class="small muted" role="status">
            {note}
          </p>
        ) : null}
        <dl class="kv record">
          {fields.map(([k, val]) => (
            <Fragment key={k}>
              <dt>{k}</dt>
              <dd class={k === 'Serial' || k === 'CRC' ? 'mono' : undefined}>{val}</dd>
            </Fragment>
          ))}
          {o.kind === 'report' ? (
            <>
              <dt>{dry ? 'Would write' : 'Written'}</dt>
              <dd>{wroteRegions(o.report).join(', ') || 'none'}</dd>
              <dt>Skipped</dt>
              <dd>
                {o.report.skipped.length === 0 ? (
                  'none'
                ) : (
                  <ul class="plain">
                    {o.report.skipped.map((s, i) => (
                      <li key={i}>
                        {skipText(s, dry)} <span class="muted mono small raw">{s}</span>
                      </li>
                    ))}
                  </ul>
                )}
              </dd>
              {o.report.basic.warnings.length > 0 ? (
                <>
                  <dt>Warnings</dt>
                  <dd>
                    <ul class="plain">
                      {o.report.basic.warnings.map((w, i) => (
                        <li key={i}>
                          {warningText(w)} <span class="muted mono small raw">{w}</span>
                        </li>
                      ))}
                    </ul>
                  </dd>
                </>
              ) : null}
            </>
          ) : null}
        </dl>
        {o.kind === 'error' ? (
          <details class="details">
            <summary>Details</summary>
            <dl class="kv small">
              {failed ? (
                <>
                  <dt>Failed step</dt>
                  <dd>{STEP_TITLES[failed]}</dd>
                </>
              ) : null}
              <dt>Back-end text</dt>
              <dd>
                <code class="error-text raw outcome-error">{o.error}</code>
              </dd>
              <dt>Steps</dt>
              <dd>{STEPS.map((s) => `${STEP_TITLES[s]} ${stepWord(run, job, s)}`).join(' · ')}</dd>
            </dl>
          </details>
        ) : null}
      </div>
    </section>
  );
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

function LogView({ log }: { log: LogLine[] }) {
  const box = useRef<HTMLOListElement>(null);
  const stick = useRef(true);
  useEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [log.length]);

  return (
    <Card class="log-card" title="Log">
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
            <span class="log-time">{(l.at / 1000).toFixed(1)}</span>
            <span class="log-level">{l.level}</span>
            <span class="log-msg">{l.msg}</span>
          </li>
        ))}
      </ol>
    </Card>
  );
}
