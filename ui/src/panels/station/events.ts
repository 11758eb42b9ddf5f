// What the back end's station sends: the payloads of "station-unit",
// "station-done" and "station-run", the answer of `station_status`, and the
// production-log line each ended unit gets.

import type { Flags, FlashOptions, LogEvent, ProgressEvent } from '../../types';
import type { StepEvent } from '../flash/phase';

export interface UnitKey {
  port: string;
  serial: string | null;
}

export type UnitLife = 'waiting' | 'busy' | 'resetting' | 'flashing' | 'restarting' | 'done' | 'failed' | 'cancelled';

export const ENDED: readonly UnitLife[] = ['done', 'failed', 'cancelled'];

/** Payload of "station-unit": what changed for one unit since its last event. */
export interface UnitEvent {
  unit: UnitKey;
  state: UnitLife;
  steps: StepEvent[];
  progress: ProgressEvent | null;
  flags: Flags | null;
  log: LogEvent[];
}

export type RecordOutcome = 'passed' | 'failed' | 'cancelled' | 'rehearsed';

/** One production-log line, as the back end wrote it. */
export interface UnitRecord {
  time: string | null;
  station: string | null;
  tool_version: string | null;
  operator: string | null;
  work_order: string | null;
  port: string | null;
  serial_before: string | null;
  serial_after: string | null;
  file: string | null;
  size: number | null;
  crc: number | null;
  sha256: string | null;
  version: string | null;
  chip: string | null;
  options: Pick<FlashOptions, 'dry_run' | 'allow_flashboot' | 'ignore_flags'> | null;
  duration_ms: number | null;
  outcome: RecordOutcome;
  kind: string | null;
  error: string | null;
  hint: string | null;
  ended: string | null;
}

/** Payload of "station-done": once per unit, after its line is in the log. */
export interface DoneEvent {
  unit: UnitKey;
  record: UnitRecord;
  error: { kind: string; message: string } | null;
}

/** Payload of "station-run": at start, after each unit, at stop. */
export interface RunEvent {
  running: boolean;
  auto: boolean;
  passed: number;
  failed: number;
  total: number;
  /** Why the run stopped by itself (a log write failed), else null. */
  reason: string | null;
}

/** Answer of `station_status`. */
export interface StationStatus {
  running: boolean;
  auto: boolean;
  passed: number;
  failed: number;
  total: number;
  units: UnitEvent[];
}

/** Answer of `station_start`: the units it starts on at once. */
export interface StartAnswer {
  units: { port: string; serial: string | null; inBootloader: boolean }[];
}
