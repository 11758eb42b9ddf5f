import { addr32, hex2, hex4 } from '../../lib/hex';
import { formatBytes, formatDuration, groupDigits } from '../../lib/format';
import { warningText } from '../../lib/messages';
import type { MvaInfo } from '../../types';
import { Card, Check, Icon, Note, Scroll } from '../../ui';
import { estimateFlashTime } from '../flash/progress';
import { FlashMap } from './flashmap-view';

export function Inspection({ info, version }: { info: MvaInfo; version: string | null }) {
  const { mva, basic, plan } = info;
  const meta = mva.code_meta;
  const t = estimateFlashTime(plan, info);
  return (
    <>
      <div class="facts">
        <div class="fact">
          <span class="fact-label">Chip</span>
          <span class="fact-value">{mva.chip_name === '?' ? 'Unknown chip' : mva.chip_name}</span>
          <span class="fact-sub mono">code 0x{hex4(mva.chip_key)}</span>
        </div>
        <div class="fact">
          <span class="fact-label">Version</span>
          <span class="fact-value fact-text" title={version ?? undefined}>
            {version ?? '—'}
          </span>
          <span class="fact-sub">{version ? 'from the Version block' : 'not in the file’s first bytes'}</span>
        </div>
        <div class="fact">
          <span class="fact-label">Size</span>
          <span class="fact-value">{formatBytes(mva.total_size)}</span>
          <span class="fact-sub">
            {groupDigits(mva.total_size)} bytes · {mva.block_count} blocks
          </span>
        </div>
        <div class={'fact ' + (mva.crc_ok ? 'fact-ok' : 'fact-bad')}>
          <span class="fact-label">CRC</span>
          <span class="fact-value">{mva.crc_ok ? 'Matches' : 'Mismatch'}</span>
          <span class="fact-sub mono">
            computed 0x{hex4(mva.crc_computed)} · stored 0x{hex4(mva.crc_stored)}
          </span>
        </div>
        <div class="fact">
          <span class="fact-label">Expected flash time</span>
          <span class="fact-value">{t.totalMs < 1000 ? 'under 1 s' : `≈ ${formatDuration(t.totalMs)}`}</span>
          <span class="fact-sub">
            {t.flashbootMs !== null
              ? `+ ${formatDuration(t.flashbootMs)} with FlashBoot`
              : 'plus restart and bootloader wait'}
          </span>
        </div>
      </div>
      {!mva.crc_ok ? (
        <Note kind="warn">
          This file cannot be flashed: the CRC stored in it does not match its content, so it is damaged. Get a fresh
          copy of the firmware.
        </Note>
      ) : null}
      {basic.warnings.length > 0 ? (
        <div class="note note-warn">
          <Icon name="warn" />
          <div>
            <strong>Warnings about the code metadata</strong>
            <ul class="plain">
              {basic.warnings.map((w, i) => (
                <li key={i}>
                  {warningText(w)} <span class="muted mono small raw">{w}</span>
                </li>
              ))}
            </ul>
          </div>
        </div>
      ) : null}

      <Card title="Flash map">
        <FlashMap info={info} />
      </Card>

      <div class="two">
        <Card title="Write plan">
          {plan.length === 0 ? (
            <p class="muted">This file has no Code, Const or Config region to write.</p>
          ) : (
            <Scroll label="Write plan">
              <table class="table">
                <thead>
                  <tr>
                    <th scope="col">Region</th>
                    <th scope="col">Address</th>
                    <th scope="col" class="num">
                      Bytes
                    </th>
                    <th scope="col" class="num">
                      Chunks
                    </th>
                    <th scope="col" class="num">
                      Erase wait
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
          <p class="muted small">
            Each chunk is 4096 bytes sent as 16 reports with 5 ms pauses; fixed waits alone take{' '}
            {formatDuration(t.fixedMs)}. The chip decides which regions it wants.
          </p>
        </Card>
        <Card title="Code metadata">
          {meta ? (
            <ul class="checks">
              <Check ok={meta.hdr_magic_ok}>Header magic {meta.hdr_magic_ok ? 'present' : 'missing'}</Check>
              <Check ok={meta.hdr2_magic_ok}>Second header magic {meta.hdr2_magic_ok ? 'present' : 'missing'}</Check>
              <Check ok={meta.flashboot_size_checksum_ok}>
                FlashBoot size {groupDigits(meta.flashboot_size)} bytes, checksum 0x{hex2(meta.flashboot_size_checksum)}{' '}
                {meta.flashboot_size_checksum_ok ? 'agrees' : 'disagrees'}
              </Check>
              <Check ok={meta.const_addr_ok}>
                Const address in code {addr32(meta.const_addr_in_code)}{' '}
                {meta.const_addr_ok ? 'agrees with the Const block' : 'differs from the Const block'}
              </Check>
              <Check ok={null}>Config address in code {addr32(meta.config_addr_in_code)}</Check>
              <Check ok={null}>
                Code {groupDigits(meta.code_size)} bytes at {addr32(meta.code_flash_addr)}
              </Check>
              <Check ok={null}>
                {meta.encrypted ? 'Encrypted' : 'Not encrypted'} (flag 0x{hex2(meta.encrypt_flag)})
              </Check>
              <Check ok={null}>
                CRCs: all code 0x{hex24(meta.all_code_crc)}, fast code 0x{hex24(meta.fast_code_crc)}
              </Check>
              <Check ok={null}>
                Dual-bank marker{' '}
                {meta.dual_bank_marker === null
                  ? 'absent'
                  : `0x${hex2(meta.dual_bank_marker)}${meta.dual_bank_marker === 0x46 || meta.dual_bank_marker === 0xff ? ' (adds a 4 s wait after FlashBoot)' : ''}`}
              </Check>
            </ul>
          ) : (
            <p class="muted">No code metadata: the file has no Code block of at least 256 bytes.</p>
          )}
        </Card>
      </div>

      <Card title="Blocks">
        <Scroll label="Blocks">
          <table class="table">
            <thead>
              <tr>
                <th scope="col">#</th>
                <th scope="col">Kind</th>
                <th scope="col" class="num">
                  File offset
                </th>
                <th scope="col" class="num">
                  Length
                </th>
                <th scope="col">Flash address</th>
                <th scope="col" class="num">
                  Payload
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
          {mva.bytes_after_last_block === 0
            ? 'The last block ends right at the CRC trailer.'
            : mva.bytes_after_last_block > 0
              ? `${groupDigits(mva.bytes_after_last_block)} bytes after the last block are not covered by any block.`
              : `The last block runs ${-mva.bytes_after_last_block} bytes into the CRC trailer.`}
        </p>
      </Card>

      <div class="two">
        <Card title="FlashBoot mini-MVA">
          {info.mini ? (
            <>
              <dl class="kv">
                <dt>Total</dt>
                <dd>
                  {groupDigits(info.mini.total_len)} bytes ({groupDigits(info.mini.raw_len)} raw +{' '}
                  {groupDigits(info.mini.hdr_len)} header + 4 CRC)
                </dd>
                <dt>CRC</dt>
                <dd class="mono">0x{hex4(info.mini.crc)}</dd>
              </dl>
              <div class="field-label">First bytes</div>
              <pre class="hex">{info.mini.head_hex}</pre>
              <div class="field-label">Last bytes</div>
              <pre class="hex">{info.mini.tail_hex}</pre>
            </>
          ) : (
            <>
              <p class="muted">No FlashBoot image can be built from this file:</p>
              <p class="error-text">{info.mini_err}</p>
            </>
          )}
        </Card>
        <Card title="BASIC command body">
          <dl class="kv">
            <dt>Code</dt>
            <dd>{basic.has_code ? `${groupDigits(basic.code_size)} bytes` : 'none'}</dd>
            <dt>Const</dt>
            <dd>
              {basic.has_const ? `${groupDigits(basic.const_size)} bytes at ${addr32(basic.const_addr)}` : 'none'}
            </dd>
            <dt>Config</dt>
            <dd>
              {basic.has_config ? `${groupDigits(basic.config_size)} bytes at ${addr32(basic.config_addr)}` : 'none'}
            </dd>
          </dl>
          <div class="field-label">56 bytes</div>
          <pre class="hex">{info.basic_hex}</pre>
        </Card>
      </div>
    </>
  );
}

const hex24 = (n: number) => n.toString(16).toUpperCase().padStart(6, '0');
