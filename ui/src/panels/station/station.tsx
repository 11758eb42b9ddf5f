import './station.css';
import { useTexts } from '../../lib/i18n';
import { ConfirmDialog, Panel } from '../../ui';
import type { Firmware } from '../firmware/source';
import { LockControl, LockedNote } from './lock';
import { PinCard } from './pin-card';
import { RunCard } from './run-card';
import { stationTexts } from './texts';
import { UnitTable } from './units';
import type { Station } from './useStation';

export { useStation, type Station } from './useStation';

/** Many units at once with one pinned firmware, a row per unit, counts and a production log. */
export function StationPanel(props: {
  station: Station;
  firmware: Firmware | null;
  locked: boolean;
  onLock: (locked: boolean) => void;
  choosing: boolean;
  onChoose: () => void;
  onGoFirmware: () => void;
}) {
  const t = useTexts(stationTexts);
  const { state: st, driver, now, unitsPerHour } = props.station;
  return (
    <Panel
      id="station"
      title={t.title}
      icon="station"
      actions={<LockControl locked={props.locked} onLock={props.onLock} />}
    >
      {props.locked ? <LockedNote /> : null}
      <div class="station-top">
        <PinCard
          st={st}
          firmware={props.firmware}
          locked={props.locked}
          choosing={props.choosing}
          onChoose={props.onChoose}
          onGoFirmware={props.onGoFirmware}
          onPin={(o) => void driver.pin(props.firmware, o)}
          onUnpin={driver.unpin}
        />
        <RunCard st={st} driver={driver} perHour={unitsPerHour} />
      </div>
      <h2 class="units-title">{t.unitsTitle}</h2>
      <UnitTable rows={st.rows.list} pinned={st.pinned} now={now} onCancel={driver.askCancel} />
      {st.confirm ? (
        <ConfirmDialog
          id="station-cancel"
          title={st.confirm.port === null ? t.cancelAllTitle : t.cancelOneTitle(st.confirm.port)}
          yes={t.cancelYes}
          yesKind="danger"
          yesIcon="stop"
          no={t.goBack}
          onYes={() => void driver.confirmCancel()}
          onNo={driver.dismissCancel}
        >
          <p>{t.cancelBody}</p>
        </ConfirmDialog>
      ) : null}
    </Panel>
  );
}
