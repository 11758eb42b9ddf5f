import { formatDuration, formatRate } from '../../lib/format';
import { useLang, useTexts } from '../../lib/i18n';
import { Button, Empty, Scroll } from '../../ui';
import type { Pinned } from './pin';
import type { UnitRow } from './rows';
import { stationTexts } from './texts';
import { outcomeWords, rowFraction, stageWords } from './words';

/** One row per unit's life on the station, newest last. */
export function UnitTable(props: {
  rows: UnitRow[];
  pinned: Pinned | null;
  now: number;
  onCancel: (port: string) => void;
}) {
  const t = useTexts(stationTexts);
  if (props.rows.length === 0) return <Empty icon="station">{t.noUnits}</Empty>;
  return (
    <Scroll label={t.unitsTitle}>
      <table class="table station-table">
        <thead>
          <tr>
            <th scope="col">{t.colPort}</th>
            <th scope="col">{t.colBefore}</th>
            <th scope="col">{t.colAfter}</th>
            <th scope="col">{t.colStage}</th>
            <th scope="col">{t.colProgress}</th>
            <th scope="col" class="num">
              {t.colRate}
            </th>
            <th scope="col" class="num">
              {t.colTime}
            </th>
            <th scope="col">{t.colOutcome}</th>
          </tr>
        </thead>
        <tbody>
          {props.rows.map((r) => (
            <Row key={r.id} row={r} {...props} />
          ))}
        </tbody>
      </table>
    </Scroll>
  );
}

function Row({
  row,
  pinned,
  now,
  onCancel,
}: {
  row: UnitRow;
  pinned: Pinned | null;
  now: number;
  onCancel: (port: string) => void;
}) {
  const t = useTexts(stationTexts);
  const pct = Math.round(rowFraction(row, pinned) * 100);
  const w = outcomeWords(row, t, useLang());
  const open = row.outcome === null && row.endedAt === null;
  const ms = row.durationMs ?? (row.endedAt ?? Math.max(now, row.startedAt)) - row.startedAt;
  return (
    <tr class={'unit-row' + (w.kind ? ' unit-' + w.kind : '')}>
      <th scope="row">
        <span class="mono ident">{row.port}</span>
      </th>
      <td>
        <span class="mono ident">{row.serialBefore ?? t.none}</span>
      </td>
      <td>
        <span class="mono ident">{row.serialAfter ?? t.none}</span>
      </td>
      <td class="stage">{stageWords(row, t)}</td>
      <td>
        <div
          class="bar"
          role="progressbar"
          aria-label={t.unitProgress(row.port)}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
        >
          <div class="bar-fill" style={{ width: `${pct}%` }} />
        </div>
      </td>
      <td class="num">{open ? formatRate(row.rate) : t.none}</td>
      <td class="num">{formatDuration(ms)}</td>
      <td class="unit-outcome">
        {w.head ? <strong>{w.head}</strong> : null}
        {w.text ? <div class="small">{w.text}</div> : null}
        {w.action ? <div class="small action">{w.action}</div> : null}
        {w.raw && w.raw !== w.text ? <div class="small mono error-text raw">{w.raw}</div> : null}
        {open ? (
          <Button kind="quiet" icon="stop" aria-label={t.cancelUnitLabel(row.port)} onClick={() => onCancel(row.port)}>
            {t.cancelUnit}
          </Button>
        ) : null}
      </td>
    </tr>
  );
}
