import { useTexts } from '../../lib/i18n';
import { Button, Card, ErrorNote, Field, Note } from '../../ui';
import type { StationDriver, StationState } from './stationRun';
import { stationTexts } from './texts';
import { reasonWords } from './words';

/** Who runs the line and where outcomes go, the run buttons, and the counts. */
export function RunCard({ st, driver, perHour }: { st: StationState; driver: StationDriver; perHour: number | null }) {
  const t = useTexts(stationTexts);
  const { settings, running } = st;
  const idle = !running && !st.starting;
  return (
    <Card title={t.runTitle} class="run-card">
      <div class="form-row run-fields">
        <TextField
          label={t.operator}
          hint={t.optional}
          value={settings.operator}
          disabled={!idle}
          set={(v) => driver.setSettings({ operator: v })}
        />
        <TextField
          label={t.workOrder}
          hint={t.optional}
          value={settings.workOrder}
          disabled={!idle}
          set={(v) => driver.setSettings({ workOrder: v })}
        />
      </div>
      <div class="log-line">
        <span class="field-label">{t.log}</span>
        <span class={settings.log ? 'mono file-origin' : 'muted small'} title={settings.log ?? undefined}>
          {settings.log ?? t.logNone}
        </span>
        <Button icon="save" disabled={!idle} onClick={() => void driver.pickLog(t.logDialog)}>
          {settings.log ? t.logChange : t.logPick}
        </Button>
      </div>
      <div class="run-buttons">
        <Button
          kind="primary"
          icon="bolt"
          busy={st.starting}
          disabled={!st.pinned || !idle}
          title={t.flashAllHint}
          onClick={() => void driver.start(false)}
        >
          {t.flashAll}
        </Button>
        <Button icon="play" disabled={!st.pinned || !idle} title={t.autoHint} onClick={() => void driver.start(true)}>
          {t.auto}
        </Button>
        <Button icon="pause" disabled={!running} title={t.stopHint} onClick={() => void driver.stop()}>
          {t.stop}
        </Button>
        <Button kind="danger" icon="stop" disabled={!running} onClick={() => driver.askCancel(null)}>
          {t.cancelAll}
        </Button>
      </div>
      <p class="small muted" role="status">
        {st.pinned ? (running ? t.running(st.auto) : t.stopped) : t.pinFirst}
      </p>
      <ErrorNote error={st.error} title={t.refused} />
      <Ended reason={st.reason} />
      <Counts st={st} perHour={perHour} />
    </Card>
  );
}

function Counts({ st, perHour }: { st: StationState; perHour: number | null }) {
  const t = useTexts(stationTexts);
  const items: [string, string, string][] = [
    [t.passed, String(st.passed), 'count-ok'],
    [t.failed, String(st.failed), st.failed ? 'count-bad' : ''],
    [t.total, String(st.total), ''],
    [t.perHour, perHour === null ? t.none : String(Math.round(perHour)), ''],
  ];
  return (
    <dl class="counts">
      {items.map(([label, value, cls]) => (
        <div key={label} class={'count ' + cls}>
          <dt>{label}</dt>
          <dd class="num">{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function TextField(p: { label: string; hint: string; value: string; disabled: boolean; set: (v: string) => void }) {
  return (
    <Field label={p.label} hint={p.hint}>
      <input
        type="text"
        value={p.value}
        disabled={p.disabled}
        autocomplete="off"
        onInput={(e) => p.set(e.currentTarget.value)}
      />
    </Field>
  );
}

function Ended({ reason }: { reason: string | null }) {
  const t = useTexts(stationTexts);
  const w = reasonWords(reason, t);
  if (!w) return null;
  return 'note' in w ? <Note>{w.note}</Note> : <ErrorNote error={w.error} title={t.stoppedWhy} />;
}
