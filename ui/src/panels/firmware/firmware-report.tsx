import { addr32, hex4 } from '../../lib/hex';
import { formatBytes, formatDuration, groupDigits } from '../../lib/format';
import { useLang, useTexts } from '../../lib/i18n';
import { warningText } from '../../lib/messages';
import type { MvaInfo } from '../../types';
import { Card, Icon, Note, Scroll } from '../../ui';
import { estimateFlashTime } from '../flash/progress';
import { BasicCard, BlocksCard, MetaCard, MiniCard } from './firmware-cards';
import { FlashMap } from './flashmap-view';
import { FIRMWARE_TEXTS } from './texts';

/** Everything the report on a file says, card by card. */
export function Inspection({ info, version }: { info: MvaInfo; version: string | null }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  return (
    <>
      <Facts info={info} version={version} />
      {!info.mva.crc_ok ? <Note kind="warn">{tx.damaged}</Note> : null}
      <Warnings warnings={info.basic.warnings} />
      <Card title={tx.flashMap}>
        <FlashMap info={info} />
      </Card>
      <div class="two">
        <PlanCard info={info} />
        <MetaCard info={info} />
      </div>
      <BlocksCard info={info} />
      <div class="two">
        <MiniCard info={info} />
        <BasicCard info={info} />
      </div>
    </>
  );
}

function Facts({ info, version }: { info: MvaInfo; version: string | null }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const { mva } = info;
  const t = estimateFlashTime(info.plan, info);
  return (
    <div class="facts">
      <div class="fact">
        <span class="fact-label">{tx.chip}</span>
        <span class="fact-value">{mva.chip_name === '?' ? tx.unknownChip : mva.chip_name}</span>
        <span class="fact-sub mono">{tx.code(hex4(mva.chip_key))}</span>
      </div>
      <div class="fact">
        <span class="fact-label">{tx.version}</span>
        <span class="fact-value fact-text" title={version ?? undefined}>
          {version ?? '—'}
        </span>
        <span class="fact-sub">{version ? tx.fromVersionBlock : tx.notInFirstBytes}</span>
      </div>
      <div class="fact">
        <span class="fact-label">{tx.size}</span>
        <span class="fact-value">{formatBytes(mva.total_size)}</span>
        <span class="fact-sub">{tx.bytesBlocks(groupDigits(mva.total_size), mva.block_count)}</span>
      </div>
      <div class={'fact ' + (mva.crc_ok ? 'fact-ok' : 'fact-bad')}>
        <span class="fact-label">CRC</span>
        <span class="fact-value">{mva.crc_ok ? tx.crcMatches : tx.crcMismatch}</span>
        <span class="fact-sub mono">{tx.computedStored(hex4(mva.crc_computed), hex4(mva.crc_stored))}</span>
      </div>
      <div class="fact">
        <span class="fact-label">{tx.expectedTime}</span>
        <span class="fact-value">{t.totalMs < 1000 ? tx.underOne : `≈ ${formatDuration(t.totalMs)}`}</span>
        <span class="fact-sub">
          {t.flashbootMs !== null ? tx.withFlashBoot(formatDuration(t.flashbootMs)) : tx.plusRestart}
        </span>
      </div>
    </div>
  );
}

function Warnings({ warnings }: { warnings: string[] }) {
  const lang = useLang();
  if (warnings.length === 0) return null;
  return (
    <div class="note note-warn">
      <Icon name="warn" />
      <div>
        <strong>{FIRMWARE_TEXTS.of(lang).metaWarnings}</strong>
        <ul class="plain">
          {warnings.map((w, i) => (
            <li key={i}>
              {warningText(w, lang)} <span class="muted mono small raw">{w}</span>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

function PlanCard({ info }: { info: MvaInfo }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const { plan } = info;
  const t = estimateFlashTime(plan, info);
  return (
    <Card title={tx.writePlan}>
      {plan.length === 0 ? (
        <p class="muted">{tx.noRegions}</p>
      ) : (
        <Scroll label={tx.writePlan}>
          <table class="table">
            <thead>
              <tr>
                <th scope="col">{tx.region}</th>
                <th scope="col">{tx.address}</th>
                <th scope="col" class="num">
                  {tx.bytesCol}
                </th>
                <th scope="col" class="num">
                  {tx.chunksCol}
                </th>
                <th scope="col" class="num">
                  {tx.eraseWait}
                </th>
              </tr>
            </thead>
            <tbody>
              {plan.map((p, i) => (
                <tr key={i}>
                  <td>{p.label}</td>
                  <td class="mono">{addr32(p.flash_addr)}</td>
                  <td class="num">{groupDigits(p.len)}</td>
                  <td class="num">{p.n_chunks}</td>
                  <td class="num">{groupDigits(p.erase_wait_ms)} ms</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Scroll>
      )}
      <p class="muted small">{tx.planNote(formatDuration(t.fixedMs))}</p>
    </Card>
  );
}
