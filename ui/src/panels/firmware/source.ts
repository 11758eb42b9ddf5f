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
}

/** Payload of "download-progress". */
export interface DownloadProgress {
  bytes: number;
  total: number | null;
}
