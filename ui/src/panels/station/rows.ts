// One row per unit's life on the station, from the back end's per-unit events.
// A port's row stays open until its unit has ended; the next life on that port
// (the same unit plugged in again, or another one) gets a new row. Pure.

import type { Flags, ProgressEvent } from '../../types';
import { STEPS, type StepId, type StepState } from '../flash/phase';
import { ENDED, type DoneEvent, type RecordOutcome, type StartAnswer, type UnitEvent, type UnitLife } from './events';

export interface UnitRow {
  id: number;
  port: string;
  /** Read before the flash (a unit in its bootloader has none). */
  serialBefore: string | null;
  /** Read where the unit came back after the flash. */
  serialAfter: string | null;
  life: UnitLife;
  steps: Partial<Record<StepId, StepState>>;
  /** The step running now, if any. */
  stage: StepId | null;
  failedAt: StepId | null;
  flags: Flags | null;
  regions: Record<string, ProgressEvent>;
  /** The first progress seen: bytes written after it, over the time since, is the rate. */
  firstSample: { t: number; bytes: number } | null;
  rate: number | null;
  startedAt: number;
  endedAt: number | null;
  durationMs: number | null;
  outcome: RecordOutcome | null;
  error: { kind: string; message: string } | null;
  hint: string | null;
}

export interface Rows {
  list: UnitRow[];
  nextId: number;
}

export const NO_ROWS: Rows = { list: [], nextId: 1 };

const ended = (r: UnitRow) => r.outcome !== null || ENDED.includes(r.life);
const isEnd = (life: UnitLife) => ENDED.includes(life);

function latest(rows: Rows, port: string): UnitRow | undefined {
  for (let i = rows.list.length - 1; i >= 0; i--) if (rows.list[i].port === port) return rows.list[i];
  return undefined;
}

function newRow(rows: Rows, port: string, now: number): [Rows, UnitRow] {
  const row: UnitRow = {
    id: rows.nextId,
    port,
    serialBefore: null,
    serialAfter: null,
    life: 'waiting',
    steps: {},
    stage: null,
    failedAt: null,
    flags: null,
    regions: {},
    firstSample: null,
    rate: null,
    startedAt: now,
    endedAt: null,
    durationMs: null,
    outcome: null,
    error: null,
    hint: null,
  };
  return [{ list: [...rows.list, row], nextId: rows.nextId + 1 }, row];
}

function replace(rows: Rows, row: UnitRow): Rows {
  return { ...rows, list: rows.list.map((r) => (r.id === row.id ? row : r)) };
}

const written = (regions: Record<string, ProgressEvent>) =>
  Object.values(regions).reduce((n, p) => n + Math.min(p.bytes_done, p.bytes_total), 0);

/** The finish frame went out: a serial read from now on is the one after the flash. */
const pastFinish = (r: UnitRow) => r.steps.finish === 'done' || r.life === 'restarting' || ended(r);

export function onUnit(rows: Rows, ev: UnitEvent, now: number): Rows {
  let row = latest(rows, ev.unit.port);
  if (row && ended(row)) {
    // A throttled state event may trail the unit's end; it is not a new life.
    if (isEnd(ev.state)) return rows;
    row = undefined;
  }
  if (!row) [rows, row] = newRow(rows, ev.unit.port, now);
  const steps = { ...row.steps };
  let failedAt = row.failedAt;
  for (const s of ev.steps ?? []) {
    if (!STEPS.includes(s.step)) continue;
    steps[s.step] = s.state;
    if (s.state === 'failed') failedAt ??= s.step;
  }
  let stage: StepId | null = null;
  for (const s of STEPS) if (steps[s] === 'active') stage = s;
  const regions = ev.progress ? { ...row.regions, [ev.progress.label]: ev.progress } : row.regions;
  let { firstSample, rate } = row;
  if (ev.progress) {
    const bytes = written(regions);
    if (!firstSample) firstSample = { t: now, bytes };
    else if (now > firstSample.t) rate = ((bytes - firstSample.bytes) * 1000) / (now - firstSample.t);
  }
  const next: UnitRow = { ...row, life: ev.state, steps, stage, failedAt, regions, firstSample, rate };
  next.flags = ev.flags ?? row.flags;
  // The key's serial is the one read when the unit was taken; the one after
  // the flash is only known from its record.
  if (ev.unit.serial && !pastFinish(next)) next.serialBefore ??= ev.unit.serial;
  if (isEnd(ev.state)) next.endedAt ??= now;
  return replace(rows, next);
}

const LIFE_OF: Record<RecordOutcome, UnitLife> = {
  passed: 'done',
  rehearsed: 'done',
  failed: 'failed',
  cancelled: 'cancelled',
};

export function onDone(rows: Rows, ev: DoneEvent, now: number): Rows {
  let row = latest(rows, ev.unit.port);
  if (!row || row.outcome !== null) [rows, row] = newRow(rows, ev.unit.port, now);
  const rec = ev.record;
  const next: UnitRow = {
    ...row,
    life: LIFE_OF[rec.outcome] ?? 'failed',
    stage: null,
    serialBefore: rec.serial_before ?? row.serialBefore,
    serialAfter: rec.serial_after ?? row.serialAfter,
    endedAt: row.endedAt ?? now,
    durationMs: rec.duration_ms ?? (row.endedAt ?? now) - row.startedAt,
    outcome: rec.outcome,
    error: ev.error ?? (rec.error ? { kind: rec.kind ?? 'Other', message: rec.error } : null),
    hint: rec.hint,
  };
  return replace(rows, next);
}

/**
 * The units a run started on, in the order the back end gave them (by port):
 * each gets its row at once, so the table follows the fixture's order rather
 * than whichever unit spoke first. Rows their events made already keep their state.
 */
export function seed(rows: Rows, units: StartAnswer['units'], now: number): Rows {
  const first: UnitRow[] = [];
  for (const u of units) {
    let row = latest(rows, u.port);
    if (!row || ended(row)) {
      [rows, row] = newRow(rows, u.port, now);
      if (!u.inBootloader && u.serial) row = { ...row, serialBefore: u.serial };
    }
    first.push(row);
  }
  const seeded = new Set(first.map((r) => r.id));
  return { ...rows, list: [...first, ...rows.list.filter((r) => !seeded.has(r.id))] };
}

/** Rows rebuilt from `station_status`: the last event of each unit. */
export function fromStatus(units: UnitEvent[], now: number): Rows {
  return units.reduce((rows, ev) => onUnit(rows, ev, now), NO_ROWS);
}
