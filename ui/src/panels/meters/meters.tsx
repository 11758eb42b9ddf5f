import './meters.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import {
  dbToFraction,
  formatDb,
  grFraction,
  GR_FULL_DB,
  levelZone,
  liveStatus,
  METER_TICKS,
  MINOR_TICKS,
  PeakHold,
  PeakLamp,
} from './meter';
import { isBootloader, type MonitorData, type UsbDev } from '../../types';
import { explain } from '../../lib/messages';
import { heldHere, type HeldLink } from '../../lib/held';
import { useLang, useTexts } from '../../lib/i18n';
import { LIB_TEXTS } from '../../lib/texts';
import { METERS_TEXTS } from './texts';
import { Button, Empty, Explanation, Icon, Note, Panel } from '../../ui';

/** Pause between one reading's answer and the next request. */
export const METER_POLL_MS = 150;
/** After a failed reading: slower, so a missing device is not hammered. */
export const METER_RETRY_MS = 1000;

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
  const [data, setData] = useState<MonitorData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [paused, setPaused] = useState(false);
  const [readings, setReadings] = useState(0);
  // Readings that failed in a row since the last good one.
  const [failing, setFailing] = useState(0);
  const holds = useRef(new Map<string, PeakHold>());
  const lamp = useRef(new PeakLamp());
  const [peakLit, setPeakLit] = useState(false);

  const lang = useLang();
  const tx = METERS_TEXTS.of(lang);
  const usable = !!target && !isBootloader(target) && !flashing;
  const bus = target?.bus;
  const address = target?.address;

  useEffect(() => {
    if (!shown || paused || !usable || bus === undefined || address === undefined) return;
    let stopped = false;
    let timer = 0;
    const poll = async () => {
      let next = METER_POLL_MS;
      try {
        const d = await invoke<MonitorData>('get_monitor_data', { bus, address });
        if (stopped) return;
        const now = performance.now();
        for (const c of CHANNELS) {
          if (!holds.current.has(c.key)) holds.current.set(c.key, new PeakHold());
          holds.current.get(c.key)!.update(d[c.key] as number, now);
        }
        setPeakLit(lamp.current.update(d.peak, now));
        setData(d);
        setError(null);
        setFailing(0);
        setReadings((n) => n + 1);
      } catch (e) {
        if (stopped) return;
        setError(errorText(e));
        setFailing((n) => n + 1);
        next = METER_RETRY_MS;
      }
      if (!stopped) timer = window.setTimeout(poll, next);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [shown, paused, usable, bus, address]);

  const now = performance.now();
  const polling = shown && !paused && usable;

  return (
    <Panel
      id="meters"
      title={tx.title}
      icon="meter"
      actions={
        <>
          <span class={'small ' + (polling && failing > 0 ? 'bad-text' : 'muted')} role="status">
            {liveStatus({ polling, paused, readings, failing }, lang)}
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
              data={data}
              holds={holds.current}
              now={now}
            />
            <MeterGroup
              title={tx.output}
              channels={CHANNELS.filter((c) => c.group === 'out')}
              data={data}
              holds={holds.current}
              now={now}
            />
            <Scale />
          </div>
          <div class="meter-side">
            <div
              class={'peak-lamp' + (peakLit ? ' is-lit' : '')}
              role="status"
              aria-label={peakLit ? tx.peakOn : tx.noPeak}
            >
              <span class="lamp" aria-hidden="true" />
              <div>
                <strong>{tx.peak}</strong>
                <div class="muted small">{tx.peakHint}</div>
              </div>
            </div>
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
            <div class={'meter-status' + (error ? ' is-error' : '')} role={error ? 'alert' : 'status'}>
              {error ? (
                <>
                  <Icon name="warn" />
                  <div>
                    <strong>{tx.lastFailed}</strong>
                    {heldHere(error, held, target) ? (
                      <>
                        <p class="explained">{LIB_TEXTS.of(lang).heldHere}</p>
                        <Button icon="unlink" onClick={() => void onDisconnect()}>
                          {LIB_TEXTS.of(lang).disconnectConsole}
                        </Button>
                      </>
                    ) : null}
                    <Explanation e={explain(error, lang)} />
                    <p class="muted small">{tx.stillTrying}</p>
                  </div>
                </>
              ) : (
                <span class="muted small">{readings > 0 ? tx.readings(readings) : polling ? tx.waiting : ''}</span>
              )}
            </div>
          </div>
        </div>
      ) : null}
    </Panel>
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
