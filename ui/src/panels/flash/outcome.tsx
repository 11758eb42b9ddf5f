import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { errorText } from '../../bridge';
import { useLang, useTexts } from '../../lib/i18n';
import { skipText, warningText } from '../../lib/messages';
import { Button, Icon } from '../../ui';
import { failedStep, stepTitle, type FlashRun } from './phase';
import {
  dryRun,
  mainAction,
  recordFields,
  recordFileName,
  recordText,
  stepsText,
  verdict,
  wroteRegions,
  type FlashJob,
} from './record';
import { FLASH_TEXTS } from './texts';

export interface Again {
  ready: boolean;
  why: string;
  onAgain: () => void;
}

const TONE_ICON = { ok: 'check', amber: 'info', bad: 'warn', cancel: 'stop' } as const;

export function Outcome(props: {
  run: FlashRun;
  job: FlashJob;
  again: Again;
  onReinspect: () => void;
  outcomeRef: { current: HTMLElement | null };
}) {
  const { run, job, again } = props;
  const [note, setNote] = useState<string | null>(null);
  const lang = useLang();
  const tx = FLASH_TEXTS.of(lang);
  const v = verdict(run, job, lang);
  if (!v || !run.outcome) return null;
  const o = run.outcome;
  const dry = dryRun(run, job);
  const main = mainAction(v, dry);

  const copy = () =>
    copyText(recordText(run, job, performance.now(), lang), tx.noClipboard).then(
      () => setNote(tx.copied),
      (e) => setNote(errorText(e)),
    );
  const save = () => setNote(tx.savingAs(saveRecord(recordText(run, job, performance.now(), lang), job)));

  return (
    <section class={'outcome outcome-' + v.tone} ref={props.outcomeRef} tabIndex={-1} aria-labelledby="outcome-lead">
      <Icon name={TONE_ICON[v.tone]} />
      <div class="grow outcome-body">
        <p class="outcome-lead" id="outcome-lead">
          <strong class="outcome-title">{v.title}</strong> {v.lead}
        </p>
        {v.error && v.error.known && v.tone === 'bad' ? <p class="action">{v.error.action}</p> : null}
        <div class="outcome-actions">
          {main === 'inspect' ? (
            // The file on disk is not the one confirmed: it must be looked at before anything is flashed.
            <Button kind="primary" icon="refresh" onClick={props.onReinspect}>
              {tx.inspectAgain}
            </Button>
          ) : (
            <Button
              kind="primary"
              icon="bolt"
              disabled={!again.ready}
              onClick={again.onAgain}
              title={again.ready ? undefined : again.why}
            >
              {main === 'flash-now' ? tx.flashNow : tx.flashAgain}
            </Button>
          )}
          <Button icon="copy" onClick={() => void copy()}>
            {tx.copyRecord}
          </Button>
          <Button icon="save" onClick={save}>
            {tx.saveRecord}
          </Button>
        </div>
        {!again.ready && main !== 'inspect' ? <p class="small muted">{again.why}</p> : null}
        {note ? (
          <p class="small muted" role="status">
            {note}
          </p>
        ) : null}
        <Record run={run} job={job} dry={dry} />
        {o.kind === 'error' ? <ErrorDetails run={run} job={job} error={o.error} /> : null}
      </div>
    </section>
  );
}

function Record({ run, job, dry }: { run: FlashRun; job: FlashJob; dry: boolean }) {
  const lang = useLang();
  const tx = FLASH_TEXTS.of(lang);
  const o = run.outcome;
  const fields = recordFields(run, job, performance.now(), lang).filter(([, , key]) => key !== 'result');
  return (
    <dl class="kv record">
      {fields.map(([label, val, key]) => (
        <Fragment key={key}>
          <dt>{label}</dt>
          <dd class={key === 'serial' || key === 'crc' ? 'mono' : undefined}>{val}</dd>
        </Fragment>
      ))}
      {o?.kind === 'report' ? (
        <>
          <dt>{dry ? tx.wouldWriteLabel : tx.written}</dt>
          <dd>{wroteRegions(o.report).join(', ') || tx.none}</dd>
          <dt>{tx.skippedLabel}</dt>
          <dd>
            <RawList items={o.report.skipped} text={(s) => skipText(s, dry, lang)} empty={tx.none} />
          </dd>
          {o.report.basic.warnings.length > 0 ? (
            <>
              <dt>{tx.warnings}</dt>
              <dd>
                <RawList items={o.report.basic.warnings} text={(w) => warningText(w, lang)} empty="" />
              </dd>
            </>
          ) : null}
        </>
      ) : null}
    </dl>
  );
}

function RawList({ items, text, empty }: { items: string[]; text: (raw: string) => string; empty: string }) {
  if (items.length === 0) return <>{empty}</>;
  return (
    <ul class="plain">
      {items.map((s, i) => (
        <li key={i}>
          {text(s)} <span class="muted mono small raw">{s}</span>
        </li>
      ))}
    </ul>
  );
}

function ErrorDetails({ run, job, error }: { run: FlashRun; job: FlashJob; error: string }) {
  const lang = useLang();
  const tx = useTexts(FLASH_TEXTS);
  const failed = failedStep(run);
  return (
    <details class="details">
      <summary>{tx.details}</summary>
      <dl class="kv small">
        {failed ? (
          <>
            <dt>{tx.failedStep}</dt>
            <dd>{stepTitle(failed, lang)}</dd>
          </>
        ) : null}
        <dt>{tx.backEndText}</dt>
        <dd>
          <code class="error-text raw outcome-error">{error}</code>
        </dd>
        <dt>{tx.steps}</dt>
        <dd>{stepsText(run, job, lang, ' · ')}</dd>
      </dl>
    </details>
  );
}

/** The file system is read-only for the page, so the record leaves as a download; the window asks where. */
function saveRecord(text: string, job: FlashJob): string {
  const name = recordFileName(job);
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 60000);
  return name;
}

async function copyText(text: string, unavailable: string): Promise<void> {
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
  if (!ok) throw unavailable;
}
