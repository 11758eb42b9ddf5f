// The firmware a station run writes, fixed once: what the back end read in it, the
// SHA-256 of the file's bytes, and the options. Every unit is checked against it
// by the back end before any USB traffic.

import type { FlashOptions, MvaInfo } from '../../types';
import type { Firmware } from '../firmware/source';

export interface Pinned {
  /** The file the back end reads for every unit. */
  path: string;
  /** What the technician picked: a path or a link. */
  origin: string;
  source: Firmware['source'];
  info: MvaInfo;
  size: number;
  crc: number;
  chip: string;
  version: string | null;
  /** Lower-case hex; null when the page could not read the bytes (a download it has no access to). */
  sha256: string | null;
  options: FlashOptions;
}

export interface Expect {
  size: number;
  crc: number;
  chip: string;
  sha256?: string;
}

/** Why a pin is refused; the panel words each. */
export type PinRefusal = 'no-file' | 'crc' | 'changed';

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Pins a loaded file. The SHA-256 comes from the back end's file report when it
 * reports a SHA-256, else from the page: a dropped file's own bytes, or a picked
 * file read through the file plugin (the open dialog granted it). A download lives
 * where the page cannot read, so its SHA-256 stays unknown; size, CRC and chip
 * are still checked for every unit.
 */
export async function pin(
  f: Firmware | null,
  options: FlashOptions,
  readFile: (path: string) => Promise<Uint8Array>,
): Promise<Pinned | PinRefusal> {
  const info = f?.info;
  if (!f || !info) return 'no-file';
  if (!info.mva.crc_ok) return 'crc';
  let sha256 = (info as MvaInfo & { sha256?: string }).sha256?.toLowerCase() ?? null;
  if (!sha256 && f.source !== 'url') {
    const bytes = f.bytes ?? (await readFile(f.path));
    // What the page hashed must be the file the back end read.
    if (bytes.length !== info.mva.total_size) return 'changed';
    sha256 = await sha256Hex(bytes);
  }
  return {
    path: f.path,
    origin: f.origin,
    source: f.source,
    info,
    size: info.mva.total_size,
    crc: info.mva.crc_computed,
    chip: info.mva.chip_name,
    version: f.version,
    sha256,
    options: { ...options, dry_run: false },
  };
}

/** What the back end checks each unit's file against; a SHA-256 the page does not know is left out, not sent as null. */
export function expectOf(p: Pinned): Expect {
  const e: Expect = { size: p.size, crc: p.crc, chip: p.chip };
  if (p.sha256) e.sha256 = p.sha256;
  return e;
}

/** The file's own name, for the table and the log. */
export function baseName(path: string): string {
  return path.replace(/^.*[/\\]/, '') || path;
}
