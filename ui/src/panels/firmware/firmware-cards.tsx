// The file report's detail cards: code metadata, blocks, the FlashBoot image and the BASIC body.
import { addr32, hex2, hex4 } from '../../lib/hex';
import { groupDigits } from '../../lib/format';
import { useTexts } from '../../lib/i18n';
import type { CodeMeta, MvaInfo } from '../../types';
import { Card, Check, Scroll } from '../../ui';
import { FIRMWARE_TEXTS, type FirmwareTexts } from './texts';

const hex24 = (n: number) => n.toString(16).toUpperCase().padStart(6, '0');

function dualBankText(meta: CodeMeta, tx: FirmwareTexts): string {
  const m = meta.dual_bank_marker;
  if (m === null) return tx.dualBankAbsent;
  return m === 0x46 || m === 0xff ? tx.dualBankWait(`0x${hex2(m)}`) : tx.dualBank(`0x${hex2(m)}`);
}

export function MetaCard({ info }: { info: MvaInfo }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const meta = info.mva.code_meta;
  return (
    <Card title={tx.codeMeta}>
      {meta ? (
        <ul class="checks">
          <Check ok={meta.hdr_magic_ok}>{tx.magic(meta.hdr_magic_ok)}</Check>
          <Check ok={meta.hdr2_magic_ok}>{tx.magic2(meta.hdr2_magic_ok)}</Check>
          <Check ok={meta.flashboot_size_checksum_ok}>
            {tx.bootSize(
              groupDigits(meta.flashboot_size),
              hex2(meta.flashboot_size_checksum),
              meta.flashboot_size_checksum_ok,
            )}
          </Check>
          <Check ok={meta.const_addr_ok}>{tx.constAddr(addr32(meta.const_addr_in_code), meta.const_addr_ok)}</Check>
          <Check ok={null}>{tx.configAddr(addr32(meta.config_addr_in_code))}</Check>
          <Check ok={null}>{tx.codeAt(groupDigits(meta.code_size), addr32(meta.code_flash_addr))}</Check>
          <Check ok={null}>{tx.encrypted(meta.encrypted, hex2(meta.encrypt_flag))}</Check>
          <Check ok={null}>{tx.crcs(hex24(meta.all_code_crc), hex24(meta.fast_code_crc))}</Check>
          <Check ok={null}>{dualBankText(meta, tx)}</Check>
        </ul>
      ) : (
        <p class="muted">{tx.noMeta}</p>
      )}
    </Card>
  );
}

export function BlocksCard({ info }: { info: MvaInfo }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const { mva } = info;
  const after = mva.bytes_after_last_block;
  return (
    <Card title={tx.blocks}>
      <Scroll label={tx.blocks}>
        <table class="table">
          <thead>
            <tr>
              <th scope="col">#</th>
              <th scope="col">{tx.kind}</th>
              <th scope="col" class="num">
                {tx.fileOffset}
              </th>
              <th scope="col" class="num">
                {tx.length}
              </th>
              <th scope="col">{tx.flashAddress}</th>
              <th scope="col" class="num">
                {tx.payload}
              </th>
            </tr>
          </thead>
          <tbody>
            {mva.blocks.map((b, i) => (
              <tr key={i}>
                <td>{i + 1}</td>
                <td>
                  {b.name} <span class="muted mono">(0x{hex2(b.id)})</span>
                </td>
                <td class="num mono">0x{b.file_offset.toString(16)}</td>
                <td class="num">{groupDigits(b.len_in_file)}</td>
                <td class="mono">{b.has_flash_addr ? addr32(b.flash_addr) : '—'}</td>
                <td class="num">{groupDigits(b.payload_len)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Scroll>
      <p class="muted small">
        {after === 0 ? tx.endsAtTrailer : after > 0 ? tx.uncovered(groupDigits(after)) : tx.intoTrailer(-after)}
      </p>
    </Card>
  );
}

export function MiniCard({ info }: { info: MvaInfo }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const { mini } = info;
  return (
    <Card title={tx.miniTitle}>
      {mini ? (
        <>
          <dl class="kv">
            <dt>{tx.total}</dt>
            <dd>{tx.miniTotal(groupDigits(mini.total_len), groupDigits(mini.raw_len), groupDigits(mini.hdr_len))}</dd>
            <dt>CRC</dt>
            <dd class="mono">0x{hex4(mini.crc)}</dd>
          </dl>
          <div class="field-label">{tx.firstBytes}</div>
          <pre class="hex">{mini.head_hex}</pre>
          <div class="field-label">{tx.lastBytes}</div>
          <pre class="hex">{mini.tail_hex}</pre>
        </>
      ) : (
        <>
          <p class="muted">{tx.noMini}</p>
          <p class="error-text">{info.mini_err}</p>
        </>
      )}
    </Card>
  );
}

export function BasicCard({ info }: { info: MvaInfo }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const { basic } = info;
  return (
    <Card title={tx.basicTitle}>
      <dl class="kv">
        <dt>Code</dt>
        <dd>{basic.has_code ? tx.nBytes(groupDigits(basic.code_size)) : tx.none}</dd>
        <dt>Const</dt>
        <dd>{basic.has_const ? tx.bytesAt(groupDigits(basic.const_size), addr32(basic.const_addr)) : tx.none}</dd>
        <dt>Config</dt>
        <dd>{basic.has_config ? tx.bytesAt(groupDigits(basic.config_size), addr32(basic.config_addr)) : tx.none}</dd>
      </dl>
      <div class="field-label">{tx.fiftySix}</div>
      <pre class="hex">{info.basic_hex}</pre>
    </Card>
  );
}
