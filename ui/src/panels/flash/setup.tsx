import type { Tab } from '../../tabs';
import { formatBytes } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import { unitIdent } from '../../lib/unit';
import { isBootloader, type FlashOptions, type UsbDev } from '../../types';
import { Card } from '../../ui';
import type { Firmware } from '../firmware/source';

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

/** What will be written where. */
export function WhatWhere(props: {
  target: UsbDev | null;
  serial: string | null;
  goneText: string;
  firmware: Firmware | null;
  onGo: (t: Tab) => void;
}) {
  const { target, firmware, onGo } = props;
  const info = firmware?.info ?? null;
  const id = target ? unitIdent(target, props.serial) : null;
  const go = (t: Tab) => (e: Event) => (e.preventDefault(), onGo(t));
  return (
    <Card title="What will be written where">
      <dl class="kv">
        <dt>Target</dt>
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
                {id.ids} · bus {target.bus} addr {target.address}
              </div>
              {isBootloader(target) ? (
                <div class="small muted">Already in its bootloader: no restart needed.</div>
              ) : null}
            </>
          ) : (
            <span class="muted">
              {props.goneText}.{' '}
              <a href="#" onClick={go('devices')}>
                Choose a device
              </a>
            </span>
          )}
        </dd>
        <dt>Firmware</dt>
        <dd>
          {firmware && info ? (
            <>
              <span class="file-origin">{firmware.origin}</span>
              <div class="small muted">
                {firmware.version ? `version ${firmware.version} · ` : ''}
                {info.mva.chip_name} · {formatBytes(info.mva.total_size)} · CRC 0x{hex4(info.mva.crc_computed)}{' '}
                {info.mva.crc_ok ? 'matches' : <span class="bad-text">does not match</span>}
              </div>
            </>
          ) : (
            <span class="muted">
              {firmware?.error ? 'The loaded file could not be inspected. ' : 'None. '}
              <a href="#" onClick={go('firmware')}>
                Load a firmware file
              </a>
            </span>
          )}
        </dd>
      </dl>
    </Card>
  );
}

export function Options({ options, onChange }: { options: FlashOptions; onChange: (o: FlashOptions) => void }) {
  return (
    <Card title="Options">
      <div class="options">
        {OPTION_TEXT.map((o) => (
          <label key={o.key} class="option">
            <input
              type="checkbox"
              checked={options[o.key]}
              onChange={(e) => onChange({ ...options, [o.key]: e.currentTarget.checked })}
            />
            <span>
              <strong>{o.title}</strong>
              <span class="small muted">{o.text}</span>
            </span>
          </label>
        ))}
      </div>
    </Card>
  );
}
