import './meters.css';
import { useState } from 'preact/hooks';
import {
  dbToFraction,
  formatDb,
  grFraction,
  GR_FULL_DB,
  levelZone,
  liveStatus,
  METER_TICKS,
  MINOR_TICKS,
  type PeakHold,
} from './meter';
import { useMeterReadings, type MeterReadings } from './useMeterReadings';
import { isBootloader, type MonitorData, type UsbDev } from '../../types';
import { explain } from '../../lib/messages';
import { heldHere, type HeldLink } from '../../lib/held';
import { useLang, useTexts } from '../../lib/i18n';
import { LIB_TEXTS } from '../../lib/texts';
import { METERS_TEXTS } from './texts';
import { Button, Empty, Explanation, Icon, Note, Panel } from '../../ui';

type MetersTexts = ReturnType<typeof METERS_TEXTS.of>;

// Left and right read the same in both languages.
const CHANNELS: { key: keyof MonitorData; label: 'L' | 'R' | keyof MetersTexts; group: 'in' | 'out' }[] = [
  { key: 'in_l', label: 'L', group: 'in' },
  { key: 'in_r', label: 'R', group: 'in' },
  { key: 'out_l', label: 'L', group: 'out' },
  { key: 'out_r', label: 'R', group: 'out' },
  { key: 'out_sub', label: 'sub', group: 'out' },
  { key: 'out_cen', label: 'centre', group: 'out' },
  { key: 'out_mon', label: 'monitor', group: 'out' },
];

const channelName = (c: (typeof CHANNELS)[number], tx: MetersTexts) =>
  c.label === 'L' || c.label === 'R' ? c.label : (tx[c.label] as string);

export function MetersPanel({
  shown,
  target,
  flashing,
  held,
  onDisconnect,
}: {
  shown: boolean;
  target: UsbDev | null;
  flashing: boolean;
  held: HeldLink | null;
  onDisconnect: () => Promise<void>;
}) {
  const [paused, setPaused] = useState(false);
  const lang = useLang();
  const tx = METERS_TEXTS.of(lang);
  const usable = !!target && !isBootloader(target) && !flashing;
  const polling = shown && !paused && usable;
  const r = useMeterReadings(polling, target?.bus, target?.address);
  const now = performance.now();

  return (
    <Panel
      id="meters"
      title={tx.title}
      icon="meter"
      actions={
        <>
          <span class={'small ' + (polling && r.failing > 0 ? 'bad-text' : 'muted')} role="status">
            {liveStatus({ polling, paused, readings: r.readings, failing: r.failing }, lang)}
          </span>
          <Button icon={paused ? 'play' : 'pause'} onClick={() => setPaused((p) => !p)} disabled={!usable}>
            {paused ? tx.resume : tx.pause}
          </Button>
        </>
      }
    >
      {!target ? (
        <Empty icon="meter">{tx.selectFirst}</Empty>
      ) : isBootloader(target) ? (
        <Note kind="warn">{tx.inBootloader}</Note>
      ) : flashing ? (
        <Note>{tx.pausedByFlash}</Note>
      ) : null}

      {target && !isBootloader(target) ? (
        <div class="meters-wrap">
          <div class="meters" aria-label={tx.levels}>
            <MeterGroup
              title={tx.input}
              channels={CHANNELS.filter((c) => c.group === 'in')}
              data={r.data}
              holds={r.holds}
              now={now}
            />
            <MeterGroup
              title={tx.output}
              channels={CHANNELS.filter((c) => c.group === 'out')}
              data={r.data}
              holds={r.holds}
              now={now}
            />
            <Scale />
          </div>
          <div class="meter-side">
            <PeakLampView lit={r.peakLit} />
            <Compressor data={r.data} />
            <MeterStatus
              r={r}
              polling={polling}
              heldHere={heldHere(r.error, held, target)}
              onDisconnect={onDisconnect}
            />
          </div>
        </div>
      ) : null}
    </Panel>
  );
}

function PeakLampView({ lit }: { lit: boolean }) {
  const tx = useTexts(METERS_TEXTS);
  return (
    <div class={'peak-lamp' + (lit ? ' is-lit' : '')} role="status" aria-label={lit ? tx.peakOn : tx.noPeak}>
      <span class="lamp" aria-hidden="true" />
      <div>
        <strong>{tx.peak}</strong>
        <div class="muted small">{tx.peakHint}</div>
      </div>
    </div>
  );
}

function Compressor({ data }: { data: MonitorData | null }) {
  const tx = useTexts(METERS_TEXTS);
  return (
    <div class="gr">
      <div class="gr-head">
        <strong>{tx.compressor}</strong>
        <span class="mono">{data ? `${data.comp_reduction.toFixed(1)} dB` : '—'}</span>
      </div>
      <div
        class="gr-bar"
        role="meter"
        aria-label={tx.gainReduction}
        aria-valuemin={0}
        aria-valuemax={GR_FULL_DB}
        aria-valuenow={data ? Math.min(GR_FULL_DB, Math.max(0, data.comp_reduction)) : 0}
      >
        <div class="gr-fill" style={{ width: `${grFraction(data?.comp_reduction ?? 0) * 100}%` }} />
      </div>
      <div class="gr-scale muted small">
        <span>0</span>
        <span>{tx.grScale}</span>
        <span>{GR_FULL_DB}+</span>
      </div>
    </div>
  );
}

/** How the last reading went; a failure explained, with the way out when this window's console is the holder. */
function MeterStatus(props: {
  r: MeterReadings;
  polling: boolean;
  heldHere: boolean;
  onDisconnect: () => Promise<void>;
}) {
  const { r, polling } = props;
  const lang = useLang();
  const tx = METERS_TEXTS.of(lang);
  const lib = LIB_TEXTS.of(lang);
  return (
    <div class={'meter-status' + (r.error ? ' is-error' : '')} role={r.error ? 'alert' : 'status'}>
      {r.error ? (
        <>
          <Icon name="warn" />
          <div>
            <strong>{tx.lastFailed}</strong>
            {props.heldHere ? (
              <>
                <p class="explained">{lib.heldHere}</p>
                <Button icon="unlink" onClick={() => void props.onDisconnect()}>
                  {lib.disconnectConsole}
                </Button>
              </>
            ) : null}
            <Explanation e={explain(r.error, lang)} />
            <p class="muted small">{tx.stillTrying}</p>
          </div>
        </>
      ) : (
        <span class="muted small">{r.readings > 0 ? tx.readings(r.readings) : polling ? tx.waiting : ''}</span>
      )}
    </div>
  );
}

function MeterGroup({
  title,
  channels,
  data,
  holds,
  now,
}: {
  title: string;
  channels: typeof CHANNELS;
  data: MonitorData | null;
  holds: Map<string, PeakHold>;
  now: number;
}) {
  const tx = useTexts(METERS_TEXTS);
  return (
    <div class="meter-group">
      <div class="meter-group-title">{title}</div>
      <div class="meter-bars">
        {channels.map((c) => {
          const db = data ? (data[c.key] as number) : -Infinity;
          const hold = holds.get(c.key)?.read(now) ?? -Infinity;
          return (
            <div key={c.key} class="meter">
              <div class="meter-value mono">{data ? formatDb(db) : '—'}</div>
              <div
                class="meter-track"
                role="meter"
                aria-label={`${title} ${channelName(c, tx)}`}
                aria-valuemin={-60}
                aria-valuemax={6}
                aria-valuenow={Number.isFinite(db) ? Math.max(-60, Math.min(6, db)) : -60}
              >
                <div class={'meter-fill z-' + levelZone(db)} style={{ height: `${dbToFraction(db) * 100}%` }} />
                {Number.isFinite(hold) && dbToFraction(hold) > 0 ? (
                  <div class="meter-hold" style={{ bottom: `${dbToFraction(hold) * 100}%` }} />
                ) : null}
              </div>
              <div class="meter-label">{channelName(c, tx)}</div>
            </div>
          );
        })}
      </div>
    </div>
  );
}

function Scale() {
  return (
    <div class="meter-scale" aria-hidden="true">
      <div class="meter-group-title">dB</div>
      <div class="scale-track">
        {METER_TICKS.map((t) => (
          <span
            key={t}
            class={MINOR_TICKS.includes(t) ? 'tick-minor' : undefined}
            style={{ bottom: `${dbToFraction(t) * 100}%` }}
          >
            {t > 0 ? `+${t}` : t === 0 ? '0' : `−${-t}`}
          </span>
        ))}
      </div>
      <div class="meter-label">&nbsp;</div>
    </div>
  );
}
