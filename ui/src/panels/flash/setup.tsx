import type { Tab } from '../../tabs';
import { formatBytes } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import { useLang, useTexts } from '../../lib/i18n';
import { unitIdent } from '../../lib/unit';
import { isBootloader, type FlashOptions, type UsbDev } from '../../types';
import { Card } from '../../ui';
import type { Firmware } from '../firmware/source';
import { FLASH_TEXTS, type FlashTexts } from './texts';

const OPTION_TEXT: { key: keyof FlashOptions; title: keyof FlashTexts; text: keyof FlashTexts }[] = [
  { key: 'dry_run', title: 'optDryTitle', text: 'optDryText' },
  { key: 'allow_flashboot', title: 'optBootTitle', text: 'optBootText' },
  { key: 'ignore_flags', title: 'optAllTitle', text: 'optAllText' },
];

/** What will be written where. */
export function WhatWhere(props: {
  target: UsbDev | null;
  serial: string | null;
  goneText: string;
  firmware: Firmware | null;
  onGo: (t: Tab) => void;
}) {
  const { target, firmware, onGo } = props;
  const lang = useLang();
  const tx = FLASH_TEXTS.of(lang);
  const info = firmware?.info ?? null;
  const id = target ? unitIdent(target, props.serial, lang) : null;
  const go = (t: Tab) => (e: Event) => (e.preventDefault(), onGo(t));
  return (
    <Card title={tx.whatWhere}>
      <dl class="kv">
        <dt>{tx.target}</dt>
        <dd>
          {target && id ? (
            <>
              {id.name}
              {id.serial ? (
                <>
                  {' '}
                  <span class="mono ident">{id.serial}</span>
                </>
              ) : null}
              <div class="mono muted small ident">
                {id.ids} · {id.place}
              </div>
              {isBootloader(target) ? <div class="small muted">{tx.noRestart}</div> : null}
            </>
          ) : (
            <span class="muted">
              {props.goneText}.{' '}
              <a href="#" onClick={go('devices')}>
                {tx.chooseDevice}
              </a>
            </span>
          )}
        </dd>
        <dt>{tx.firmware}</dt>
        <dd>
          {firmware && info ? (
            <>
              <span class="file-origin">{firmware.origin}</span>
              <div class="small muted">
                {firmware.version ? `${tx.version(firmware.version)} · ` : ''}
                {info.mva.chip_name} · {formatBytes(info.mva.total_size)} · CRC 0x{hex4(info.mva.crc_computed)}{' '}
                {info.mva.crc_ok ? tx.matches : <span class="bad-text">{tx.noMatch}</span>}
              </div>
            </>
          ) : (
            <span class="muted">
              {firmware?.error ? tx.notInspected : tx.noneYet}{' '}
              <a href="#" onClick={go('firmware')}>
                {tx.loadFile}
              </a>
            </span>
          )}
        </dd>
      </dl>
    </Card>
  );
}

export function Options({ options, onChange }: { options: FlashOptions; onChange: (o: FlashOptions) => void }) {
  const tx = useTexts(FLASH_TEXTS);
  return (
    <Card title={tx.options}>
      <div class="options">
        {OPTION_TEXT.map((o) => (
          <label key={o.key} class="option">
            <input
              type="checkbox"
              checked={options[o.key]}
              onChange={(e) => onChange({ ...options, [o.key]: e.currentTarget.checked })}
            />
            <span>
              <strong>{tx[o.title] as string}</strong>
              <span class="small muted">{tx[o.text] as string}</span>
            </span>
          </label>
        ))}
      </div>
    </Card>
  );
}
