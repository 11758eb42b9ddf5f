import type { Ref } from 'preact';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { formatBytes, formatDuration, formatRate, groupDigits } from '../../lib/format';
import { useLang, useTexts } from '../../lib/i18n';
import type { Flags, MvaInfo, ProgressEvent } from '../../types';
import { Card, Icon } from '../../ui';
import { Outcome, type Again } from './outcome';
import { activeStep, phaseText, stepTitle, STEPS, type FlashRun, type LogLine, type StepId } from './phase';
import { expectedRegions, overallProgress, RateMeter, REGION_ORDER, timeLeftMs } from './progress';
import { dryRun, jobUnitName, optionsText, stepNuance, stepWord, type FlashJob } from './record';
import { FLASH_TEXTS } from './texts';

const STEP_ICON: Record<string, string> = { done: 'check', failed: 'warn', skipped: 'chevron', pending: 'chevron' };

export function RunView(props: {
  run: FlashRun;
  job: FlashJob;
  info: MvaInfo | null;
  flashing: boolean;
  outcomeRef: { current: HTMLElement | null };
  headingRef: Ref<HTMLHeadingElement>;
  again: Again;
  onReinspect: () => void;
}) {
  const { run, job, flashing } = props;
  const lang = useLang();
  const tx = FLASH_TEXTS.of(lang);
  const dry = dryRun(run, job);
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
        <span class="file-origin">{job.file.origin}</span> → {jobUnitName(job.unit, lang)}
        {job.unit.serial ? (
          <>
            {' '}
            <span class="mono ident">{job.unit.serial}</span>
          </>
        ) : null}{' '}
        · {tx.options_(optionsText(job.options, lang))}
      </p>
      <div class="run-top">
        <Steps run={run} job={job} />
        {run.outcome ? null : (
          <div class="phase" role="status" aria-live="polite">
            {flashing ? <span class="spinner" aria-hidden="true" /> : null}
            <strong>{phaseText(run, dry, lang)}</strong>
          </div>
        )}
      </div>
      <div class="run-grid">
        <ProgressCard run={run} job={job} info={props.info} flashing={flashing} headingRef={props.headingRef} />
        <FlagsCard flags={run.flags} dry={dry} />
      </div>
      <LogView log={run.log} />
    </div>
  );
}

function Steps({ run, job }: { run: FlashRun; job: FlashJob }) {
  const lang = useLang();
  const at = activeStep(run);
  return (
    <ol class="steps" aria-label={FLASH_TEXTS.of(lang).stepsLabel}>
      {STEPS.map((s: StepId) => {
        const st = run.steps[s];
        const word = stepWord(run, job, s, lang);
        const nuance = stepNuance(run, job, s);
        const cls = 'step step-' + st + (nuance ? ' step-' + nuance : '');
        return (
          <li key={s} class={cls} aria-current={at === s ? 'step' : undefined}>
            <span class="step-title">{stepTitle(s, lang)}</span>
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
  );
}

function ProgressCard(props: {
  run: FlashRun;
  job: FlashJob;
  info: MvaInfo | null;
  flashing: boolean;
  headingRef: Ref<HTMLHeadingElement>;
}) {
  const { run, job, info, flashing } = props;
  const tx = useTexts(FLASH_TEXTS);
  const dry = dryRun(run, job);
  // Rate from the overall bytes, measured on the progress events' own times.
  const meter = useRef(new RateMeter(4000));
  const lastStart = useRef(-1);
  if (lastStart.current !== run.startedAt) {
    meter.current = new RateMeter(4000);
    lastStart.current = run.startedAt;
  }
  // The inspection that was confirmed, if it is still the one loaded, gives the expected sizes.
  const sameFile = !!info && info.mva.total_size === job.file.size && info.mva.crc_computed === job.file.crc;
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

  return (
    <Card title={tx.progress} headingRef={props.headingRef}>
      <div class="progress-row overall">
        <div class="progress-head">
          <strong>
            {tx.overall}
            {dry ? tx.rehearsal : ''}
          </strong>
          <span class="mono small">
            {tx.ofTotal(formatBytes(overall.done), overall.total > 0 ? formatBytes(overall.total) : '—')}
          </span>
        </div>
        <Bar fraction={overall.fraction} label={tx.overallProgress} />
        <div class="progress-foot small muted">
          <span>{Math.round(overall.fraction * 100)}%</span>
          <span>{formatRate(rate)}</span>
          <span>{flashing ? tx.left(formatDuration(left)) : ''}</span>
        </div>
      </div>
      {labels.length === 0 ? <p class="muted small">{tx.barsLater}</p> : null}
      {labels.map((l) => (
        <RegionRow
          key={l}
          label={l}
          p={run.regions[l]}
          total={run.regions[l]?.bytes_total ?? expected.find((e) => e.label === l)?.total ?? 0}
          state={run.steps[l as StepId]}
          dry={dry}
        />
      ))}
    </Card>
  );
}

function RegionRow(props: { label: string; p: ProgressEvent | undefined; total: number; state: string; dry: boolean }) {
  const { label, p, total, state, dry } = props;
  const tx = useTexts(FLASH_TEXTS);
  const done = p?.bytes_done ?? 0;
  return (
    <div class={'progress-row pr-' + state}>
      <div class="progress-head">
        <span>
          {label}
          {dry ? <span class="muted small">{tx.wouldWriteTag}</span> : null}
        </span>
        <span class="mono small">
          {p ? tx.chunks(chunksDone(p), p.total_chunks) : ''}
          {tx.bytes(`${groupDigits(done)} / ${groupDigits(total)}`)}
          {state === 'skipped' ? tx.skippedTag : ''}
        </span>
      </div>
      <Bar fraction={total > 0 ? done / total : 0} label={tx.regionProgress(label)} />
    </div>
  );
}

function FlagsCard({ flags, dry }: { flags: Flags | null; dry: boolean }) {
  const tx = useTexts(FLASH_TEXTS);
  if (!flags)
    return (
      <Card title={tx.flags}>
        <p class="muted small">{tx.noAnswer}</p>
      </Card>
    );
  const rows = [
    ['Code', flags.code],
    ['Const', flags.konst],
    ['Config', flags.config],
    ['FlashBoot', flags.flashboot],
  ] as const;
  return (
    <Card title={tx.flags}>
      {dry ? (
        // A dry run reads no answer: showing flags would say the chip asked for regions it was never asked about.
        <p class="small muted">{tx.dryFlags}</p>
      ) : (
        <>
          <ul class="flags">
            {rows.map(([name, on]) => (
              <li key={name} class={'flag' + (on ? ' is-on' : '')}>
                <Icon name={on ? 'check' : 'chevron'} />
                {name}
                <span class="small muted">{on ? tx.wanted : tx.notFlagged}</span>
              </li>
            ))}
          </ul>
          <div class="small muted mono">raw 0x{(flags.raw >>> 0).toString(16).padStart(8, '0')}</div>
        </>
      )}
    </Card>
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

function LogView({ log }: { log: LogLine[] }) {
  const tx = useTexts(FLASH_TEXTS);
  const box = useRef<HTMLOListElement>(null);
  const stick = useRef(true);
  useEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [log.length]);

  return (
    <Card class="log-card" title={tx.log}>
      <ol
        class="log"
        ref={box}
        tabIndex={0}
        aria-label={tx.flashLog}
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
