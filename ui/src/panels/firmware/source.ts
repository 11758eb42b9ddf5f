// A firmware file as the page knows it: where the technician got it, where the
// back end reads it, and what its inspection said.

import type { MvaInfo } from '../../types';

export interface Firmware {
  source: 'file' | 'url' | 'drop';
  /** What the technician picked: a path, a URL or a dropped file's name. */
  origin: string;
  /** The file the back end reads. */
  path: string;
  info: MvaInfo | null;
  error: string | null;
  /** Read from the file's Version block; null when the inspection does not show it. */
  version: string | null;
  /** A dropped file's own bytes, which the page holds anyway. */
  bytes?: Uint8Array;
}

/** Payload of "download-progress". */
export interface DownloadProgress {
  bytes: number;
  total: number | null;
}

/**
 * How to look at a file again after it changed on disk. A download is fetched
 * again from its link; a chosen file is read where it is; a dropped file lived in
 * the shared temporary file, which someone else rewrote: what it holds now is read,
 * but no longer under the dropped file's name.
 */
export function inspectAgain(
  f: Firmware,
  elsewhere: string,
): { fetch: string } | { read: Pick<Firmware, 'source' | 'origin' | 'path'> } {
  if (f.source === 'url') return { fetch: f.origin };
  if (f.source === 'drop') return { read: { source: 'file', origin: `${f.path} (${elsewhere})`, path: f.path } };
  return { read: { source: f.source, origin: f.origin, path: f.path } };
}
