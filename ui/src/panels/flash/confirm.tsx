import { groupDigits } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import { unitIdent } from '../../lib/unit';
import { isBootloader, type FlashOptions, type MvaInfo, type UsbDev } from '../../types';
import { ConfirmDialog } from '../../ui';
import type { Firmware } from '../firmware/source';

/** The question before a flash, naming everything that goes where. */
export function ConfirmFlash(props: {
  target: UsbDev;
  serial: string | null;
  firmware: Firmware;
  info: MvaInfo;
  options: FlashOptions;
  onYes: () => void;
  onNo: () => void;
}) {
  const { target, serial, firmware, info, options, onYes, onNo } = props;
  const boot = isBootloader(target);
  const id = unitIdent(target, serial);
  return (
    <ConfirmDialog
      id="confirm"
      title={options.dry_run ? 'Rehearse this flash (dry run)?' : 'Write this firmware into the controller?'}
      yes={options.dry_run ? 'Start dry run' : 'Write firmware'}
      yesIcon="bolt"
      onYes={onYes}
      onNo={onNo}
    >
      <dl class="kv">
        <dt>Controller</dt>
        <dd>{id.name}</dd>
        <dt>Serial</dt>
        <dd class="mono ident">
          {id.serial ? id.serial + (id.serialEarlier ? ' (seen before its bootloader)' : '') : 'none'}
        </dd>
        <dt>At</dt>
        <dd class="mono ident">
          {id.ids} · bus {target.bus} addr {target.address}
        </dd>
        <dt>File</dt>
        <dd class="file-origin">{firmware.origin}</dd>
        <dt>Version</dt>
        <dd>{firmware.version ?? 'not shown in the file'}</dd>
        <dt>Size</dt>
        <dd>{groupDigits(info.mva.total_size)} bytes</dd>
        <dt>CRC</dt>
        <dd class="mono">0x{hex4(info.mva.crc_computed)}</dd>
        <dt>Chip</dt>
        <dd>{info.mva.chip_name}</dd>
        <dt>Regions</dt>
        <dd>
          {options.dry_run || options.ignore_flags
            ? 'Code, Const and Config, whatever the chip asks'
            : 'those the chip asks for'}
          {options.allow_flashboot ? ', FlashBoot included if asked' : ', FlashBoot kept'}
        </dd>
      </dl>
      <p class="small">
        {options.dry_run
          ? `Nothing is written. ${boot ? 'The chip is already in its bootloader and stays there' : 'The controller still restarts into its bootloader and stays there'} until you flash it for real.`
          : `${boot ? 'The chip is already in its bootloader.' : 'The controller restarts into its bootloader first.'} Do not unplug it until the outcome appears; an interrupted write leaves it in its bootloader and the flash must be run again.`}
      </p>
    </ConfirmDialog>
  );
}

export const STOP_NOW = 'Stop now? The unit stays in its bootloader';

/** Cancel is asked, never done on one key press: a scanner's trailing Enter lands on the safe answer. */
export function ConfirmCancel({ onYes, onNo }: { onYes: () => void; onNo: () => void }) {
  return (
    <ConfirmDialog
      id="confirm-cancel"
      title={STOP_NOW}
      yes="Stop the flash"
      yesIcon="stop"
      yesKind="danger"
      no="Keep flashing"
      onYes={onYes}
      onNo={onNo}
    >
      <p>
        What was written so far stays, and the controller waits in its bootloader until it is flashed again. A flash
        still checking its file stops before the controller is touched.
      </p>
    </ConfirmDialog>
  );
}
