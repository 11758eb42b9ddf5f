// Small records shaped like the back end's answers, for the page's tests and the simulated bridge.
import type { Flags, FlashReport, MvaInfo, PlanEntry } from '../types';

export function plan(label: string, len: number, flash_addr: number): PlanEntry {
  const n_chunks = Math.ceil(len / 4096);
  return { label, len, n_chunks, erase_wait_ms: n_chunks * (len > 0x1f3000 ? 8 : 3), flash_addr };
}

export function flags(code: boolean, konst: boolean, config: boolean, flashboot: boolean): Flags {
  const b = (x: boolean) => (x ? 0x55 : 0);
  return {
    code,
    konst,
    config,
    flashboot,
    raw: (b(code) | (b(konst) << 8) | (b(config) << 16) | (b(flashboot) << 24)) >>> 0,
  };
}

export function mvaInfo(over: Partial<MvaInfo> = {}): MvaInfo {
  return {
    mva: {
      chip_type: 0xb2,
      chip_variant: 0x16,
      chip_key: 0xb216,
      chip_name: 'MT166',
      block_count: 4,
      blocks: [],
      total_size: 131072 + 40960 + 8192,
      crc_ok: true,
      crc_computed: 0x1234,
      crc_stored: 0x1234,
      bytes_after_last_block: 0,
      code_meta: {
        flashboot_size: 0x3000,
        flashboot_size_checksum: 0x30,
        flashboot_size_checksum_ok: true,
        flashboot_aligned: 0x10000,
        code_size: 65536,
        code_flash_addr: 0x10000,
        all_code_crc: 0xabcdef,
        fast_code_crc: 0x123456,
        const_addr_in_code: 0x40000,
        config_addr_in_code: 0x7f000,
        encrypt_flag: 0,
        encrypted: false,
        const_addr_ok: true,
        hdr_magic_ok: true,
        hdr2_b8: 0,
        hdr2_cc: 0,
        hdr2_magic_ok: true,
        dual_bank_marker: 0,
      },
      flash_map: [],
    },
    basic: {
      bytes: Array(56).fill(0),
      code_size: 65536,
      const_size: 40960,
      const_addr: 0x40000,
      config_size: 8192,
      config_addr: 0x7f000,
      has_code: true,
      has_const: true,
      has_config: true,
      warnings: [],
    },
    basic_hex: '',
    plan: [plan('Code', 65536, 0x10000), plan('Const', 40960, 0x40000), plan('Config', 8192, 0x7f000)],
    mini: { total_len: 12500, raw_len: 12288, hdr_len: 208, crc: 0xbeef, head_hex: '', tail_hex: '', verified: true },
    mini_err: null,
    ...over,
  };
}

export function report(over: Partial<FlashReport> = {}): FlashReport {
  return {
    flags: flags(true, true, true, false),
    basic: mvaInfo().basic,
    wrote_flashboot: false,
    wrote_code: true,
    wrote_const: true,
    wrote_config: true,
    skipped: [],
    ...over,
  };
}
