import { groupDigits } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import { useLang, useTexts } from '../../lib/i18n';
import { unitIdent } from '../../lib/unit';
import { isBootloader, type FlashOptions, type MvaInfo, type UsbDev } from '../../types';
import { ConfirmDialog } from '../../ui';
import type { Firmware } from '../firmware/source';
import { FLASH_TEXTS } from './texts';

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
  const lang = useLang();
  const tx = FLASH_TEXTS.of(lang);
  const boot = isBootloader(target);
  const id = unitIdent(target, serial, lang);
  return (
    <ConfirmDialog
      id="confirm"
      title={options.dry_run ? tx.confirmDryTitle : tx.confirmTitle}
      yes={options.dry_run ? tx.confirmDryYes : tx.confirmYes}
      yesIcon="bolt"
      onYes={onYes}
      onNo={onNo}
    >
      <dl class="kv">
        <dt>{tx.controller}</dt>
        <dd>{id.name}</dd>
        <dt>{tx.serial}</dt>
        <dd class="mono ident">{id.serial ? (id.serialEarlier ? tx.seenBefore(id.serial) : id.serial) : tx.none}</dd>
        <dt>{tx.at}</dt>
        <dd class="mono ident">
          {id.ids} · {id.place}
        </dd>
        <dt>{tx.file}</dt>
        <dd class="file-origin">{firmware.origin}</dd>
        <dt>{tx.versionLabel}</dt>
        <dd>{firmware.version ?? tx.notInFile}</dd>
        <dt>{tx.size}</dt>
        <dd>{tx.bytes(groupDigits(info.mva.total_size))}</dd>
        <dt>CRC</dt>
        <dd class="mono">0x{hex4(info.mva.crc_computed)}</dd>
        <dt>{tx.chip}</dt>
        <dd>{info.mva.chip_name}</dd>
        <dt>{tx.regions}</dt>
        <dd>
          {options.dry_run || options.ignore_flags ? tx.regionsAll : tx.regionsAsked}
          {options.allow_flashboot ? tx.bootIncluded : tx.bootKept}
        </dd>
      </dl>
      <p class="small">{options.dry_run ? (boot ? tx.dryBoot : tx.dryApp) : boot ? tx.writeBoot : tx.writeApp}</p>
    </ConfirmDialog>
  );
}

export const STOP_NOW = FLASH_TEXTS.of('en').stopNow;

/** Cancel is asked, never done on one key press: a scanner's trailing Enter lands on the safe answer. */
export function ConfirmCancel({ onYes, onNo }: { onYes: () => void; onNo: () => void }) {
  const tx = useTexts(FLASH_TEXTS);
  return (
    <ConfirmDialog
      id="confirm-cancel"
      title={tx.stopNow}
      yes={tx.stopYes}
      yesIcon="stop"
      yesKind="danger"
      no={tx.stopNo}
      onYes={onYes}
      onNo={onNo}
    >
      <p>{tx.stopText}</p>
    </ConfirmDialog>
  );
}
