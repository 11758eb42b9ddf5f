// Records as the back end answers them (JSON keys in snake case).

export interface IfaceInfo {
  number: number;
  class: number;
  subclass: number;
  protocol: number;
  endpoints: number;
}

export interface UsbDev {
  bus: number;
  address: number;
  vendor_id: number;
  product_id: number;
  manufacturer: string;
  product: string;
  serial: string;
  interfaces: IfaceInfo[];
  hid_interface: number | null;
  hid_control_only: boolean;
}

export interface MonitorData {
  in_l: number;
  in_r: number;
  out_l: number;
  out_r: number;
  out_sub: number;
  out_cen: number;
  out_mon: number;
  comp_reduction: number;
  peak: boolean;
}

export interface Block {
  id: number;
  name: string;
  file_offset: number;
  len_in_file: number;
  flash_addr: number;
  has_flash_addr: boolean;
  payload_file_offset: number;
  payload_len: number;
}

export interface CodeMeta {
  flashboot_size: number;
  flashboot_size_checksum: number;
  flashboot_size_checksum_ok: boolean;
  flashboot_aligned: number;
  code_size: number;
  code_flash_addr: number;
  all_code_crc: number;
  fast_code_crc: number;
  const_addr_in_code: number;
  config_addr_in_code: number;
  encrypt_flag: number;
  encrypted: boolean;
  const_addr_ok: boolean;
  hdr_magic_ok: boolean;
  hdr2_b8: number;
  hdr2_cc: number;
  hdr2_magic_ok: boolean;
  dual_bank_marker: number | null;
}

export interface FlashRegion {
  name: string;
  flash_start: number;
  flash_end: number;
  size: number;
}

export interface Mva {
  chip_type: number;
  chip_variant: number;
  chip_key: number;
  chip_name: string;
  block_count: number;
  blocks: Block[];
  total_size: number;
  crc_ok: boolean;
  crc_computed: number;
  crc_stored: number;
  bytes_after_last_block: number;
  code_meta: CodeMeta | null;
  flash_map: FlashRegion[];
}

export interface BasicBody {
  bytes: number[];
  code_size: number;
  const_size: number;
  const_addr: number;
  config_size: number;
  config_addr: number;
  has_code: boolean;
  has_const: boolean;
  has_config: boolean;
  warnings: string[];
}

export interface PlanEntry {
  label: string;
  len: number;
  n_chunks: number;
  erase_wait_ms: number;
  flash_addr: number;
}

export interface MiniMvaInfo {
  total_len: number;
  raw_len: number;
  hdr_len: number;
  crc: number;
  head_hex: string;
  tail_hex: string;
  verified: boolean;
}

export interface MvaInfo {
  mva: Mva;
  basic: BasicBody;
  basic_hex: string;
  plan: PlanEntry[];
  mini: MiniMvaInfo | null;
  mini_err: string | null;
}

export interface Flags {
  code: boolean;
  konst: boolean;
  config: boolean;
  flashboot: boolean;
  raw: number;
}

export interface LogEvent {
  level: 'info' | 'warn';
  msg: string;
}

export interface ProgressEvent {
  label: string;
  chunk_index: number;
  total_chunks: number;
  bytes_done: number;
  bytes_total: number;
}

export interface ResetResult {
  sent_len: number;
  set_ok: boolean;
  set_err: string | null;
  get_ok: boolean;
  get_err: string | null;
  resp_head: number[];
  ack: boolean;
}

export interface FlashOptions {
  dry_run: boolean;
  allow_flashboot: boolean;
  ignore_flags: boolean;
}

export interface FlashReport {
  flags: Flags;
  basic: BasicBody;
  wrote_flashboot: boolean;
  wrote_code: boolean;
  wrote_const: boolean;
  wrote_config: boolean;
  skipped: string[];
  /** Where the unit ended, followed by its USB port; the serial is read there. Absent from older back ends. */
  unit?: UnitPlace;
}

/** A unit's place as the back end found it. */
export interface UnitPlace {
  mode: 'application' | 'bootloader' | 'absent' | 'unknown';
  bus: number | null;
  address: number | null;
  port: string | null;
  serial: string | null;
}

export const BOOT_VID = 0x0000;
export const BOOT_PID = 0x2244;
export const SDK_VID = 0x8888;

export function isBootloader(d: Pick<UsbDev, 'vendor_id' | 'product_id'>): boolean {
  return d.vendor_id === BOOT_VID && d.product_id === BOOT_PID;
}

export function deviceKey(d: Pick<UsbDev, 'bus' | 'address'>): string {
  return `${d.bus}:${d.address}`;
}
