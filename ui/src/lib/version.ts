// The firmware version from the file's Version block. The inspection carries no
// block bytes, but its FlashBoot preview starts with the file's own first bytes,
// and the Version block normally sits there, before the Code block.

import type { MvaInfo } from '../types';

const VERSION_BLOCK = 1;
const CODE_BLOCK = 2;

export interface VersionBytes {
  bytes: number[];
  /** false when only the start of the block was available. */
  complete: boolean;
}

function hexBytes(text: string): number[] {
  return text
    .split(/\s+/)
    .filter((t) => /^[0-9a-f]{2}$/i.test(t))
    .map((t) => parseInt(t, 16));
}

/** The Version block's payload from the inspection, or from the file's bytes when the page holds them. */
export function versionBytes(info: MvaInfo, file?: Uint8Array): VersionBytes | null {
  const v = info.mva.blocks.find((b) => b.id === VERSION_BLOCK);
  if (!v) return null;
  const start = v.payload_file_offset;
  const end = start + v.payload_len;
  if (file)
    return { bytes: Array.from(file.subarray(start, Math.min(end, file.length))), complete: end <= file.length };
  // The preview copies the file unchanged up to the Code block (its byte 4, the block count, aside).
  const code = info.mva.blocks.find((b) => b.id === CODE_BLOCK);
  if (!info.mini || !code || v.file_offset >= code.file_offset) return null;
  const head = hexBytes(info.mini.head_hex);
  if (start >= head.length) return null;
  return { bytes: head.slice(start, Math.min(end, head.length)), complete: end <= head.length };
}

const hex2 = (b: number) => b.toString(16).padStart(2, '0');

/**
 * Printable text as it is; anything else as hex with a dotted reading of the
 * bytes (01 02 05 reads 1.2.5). Padding zeros at the end are dropped first.
 */
export function decodeVersion({ bytes, complete }: VersionBytes): string {
  let n = bytes.length;
  while (n > 0 && bytes[n - 1] === 0) n--;
  const b = bytes.slice(0, n);
  const more = complete ? '' : '…';
  if (b.length === 0) return complete ? 'empty' : '…';
  if (b.every((x) => x >= 0x20 && x < 0x7f)) return String.fromCharCode(...b).trim() + more;
  const shown = b.slice(0, 16);
  const hex = shown.map(hex2).join(' ') + (b.length > shown.length ? ' …' : more);
  return b.length <= 8 && complete ? `${hex} (${b.join('.')})` : hex;
}

export function firmwareVersion(info: MvaInfo, file?: Uint8Array): string | null {
  const v = versionBytes(info, file);
  return v ? decodeVersion(v) : null;
}
