import { useState } from 'preact/hooks';
import { groupDigits } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import { useTexts } from '../../lib/i18n';
import type { FlashOptions } from '../../types';
import { Button, Card, Icon } from '../../ui';
import type { Firmware } from '../firmware/source';
import type { Pinned } from './pin';
import type { StationState } from './stationRun';
import { stationTexts } from './texts';

const NO_OPTIONS: FlashOptions = { dry_run: false, allow_flashboot: false, ignore_flags: false };

/** The firmware of the run: loaded, then pinned; while locked only its facts show. */
export function PinCard(props: {
  st: StationState;
  firmware: Firmware | null;
  locked: boolean;
  choosing: boolean;
  onChoose: () => void;
  onGoFirmware: () => void;
  onPin: (options: FlashOptions) => void;
  onUnpin: () => void;
}) {
  const t = useTexts(stationTexts);
  const { st, firmware, locked } = props;
  const [options, setOptions] = useState<FlashOptions>(NO_OPTIONS);
  if (st.pinned)
    return (
      <Card title={t.pinTitle} class="pin-card">
        <PinFacts p={st.pinned} />
        {locked ? null : (
          <div class="row">
            <Button icon="trash" disabled={st.running} onClick={props.onUnpin}>
              {t.unpin}
            </Button>
          </div>
        )}
      </Card>
    );
  const why = st.pinError;
  return (
    <Card title={t.pinTitle} class="pin-card">
      <p class={firmware?.info ? 'file-origin' : 'muted'}>
        {firmware?.info ? t.pinLoaded(firmware.origin) : t.pinNone}
      </p>
      {locked ? null : (
        <>
          <fieldset class="options pin-options">
            <legend>{t.options}</legend>
            <Toggle
              label={t.allowFlashboot}
              on={options.allow_flashboot}
              set={(v) => setOptions({ ...options, allow_flashboot: v })}
            />
            <Toggle
              label={t.ignoreFlags}
              on={options.ignore_flags}
              set={(v) => setOptions({ ...options, ignore_flags: v })}
            />
          </fieldset>
          <div class="row">
            <Button icon="folder" busy={props.choosing} onClick={props.onChoose}>
              {t.chooseFile}
            </Button>
            <Button kind="quiet" icon="chip" onClick={props.onGoFirmware}>
              {t.goFirmware}
            </Button>
            <Button
              kind="primary"
              icon="lock"
              busy={st.pinning}
              disabled={!firmware?.info || st.running}
              onClick={() => props.onPin(options)}
            >
              {t.pinIt}
            </Button>
          </div>
        </>
      )}
      {why ? (
        <div class="note note-error" role="alert">
          <Icon name="warn" />
          <p>
            {typeof why === 'object'
              ? `${t.pinReadFailed}: ${why.read}`
              : why === 'crc'
                ? t.pinNoCrc
                : why === 'changed'
                  ? t.pinNoChanged
                  : t.pinNoNoFile}
          </p>
        </div>
      ) : null}
    </Card>
  );
}

function Toggle({ label, on, set }: { label: string; on: boolean; set: (v: boolean) => void }) {
  return (
    <label class="option">
      <input type="checkbox" checked={on} onChange={(e) => set(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

function PinFacts({ p }: { p: Pinned }) {
  const t = useTexts(stationTexts);
  const onOff = (v: boolean) => (v ? t.optOn : t.optOff);
  return (
    <>
      <p class="file-origin pin-file" title={p.origin}>
        <Icon name="lock" />
        {p.origin}
      </p>
      <dl class="kv pin-facts">
        <dt>{t.size}</dt>
        <dd>{t.bytes(groupDigits(p.size))}</dd>
        <dt>{t.crc}</dt>
        <dd class="mono">0x{hex4(p.crc)}</dd>
        <dt>{t.chip}</dt>
        <dd>{p.chip}</dd>
        <dt>{t.version}</dt>
        <dd>{p.version ?? t.versionNone}</dd>
        <dt>{t.sha256}</dt>
        <dd class="mono sha wide">{p.sha256 ?? t.shaUnknown}</dd>
        <dt>{t.options}</dt>
        <dd class="wide">
          {t.allowFlashboot}: {onOff(p.options.allow_flashboot)} · {t.ignoreFlags}: {onOff(p.options.ignore_flags)}
        </dd>
      </dl>
      <p class="small muted">{t.pinnedNote}</p>
    </>
  );
}
