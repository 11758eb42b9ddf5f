// Level meter scale: linear in dB between a floor and a little headroom above full scale.
import type { Lang } from '../../lib/i18n';
import { METERS_TEXTS } from './texts';

export const METER_FLOOR_DB = -60;
export const METER_CEIL_DB = 6;
export const METER_TICKS = [-60, -48, -36, -24, -18, -12, -6, -3, 0, 6];
/** Ticks that crowd their neighbours on a short scale, left out there. */
export const MINOR_TICKS = [-3];
/** The back end reports a silent channel (meter word 0) as exactly -100 dB. */
export const SILENT_DB = -100;
export const GR_FULL_DB = 24;

/** Position of a level on the bar, 0 at the floor, 1 at the ceiling. */
export function dbToFraction(db: number, floor = METER_FLOOR_DB, ceil = METER_CEIL_DB): number {
  if (!Number.isFinite(db) || db <= floor) return 0;
  if (db >= ceil) return 1;
  return (db - floor) / (ceil - floor);
}

export type Zone = 'normal' | 'warm' | 'hot' | 'over';

export function levelZone(db: number): Zone {
  if (db > 0) return 'over';
  if (db > -6) return 'hot';
  if (db > -18) return 'warm';
  return 'normal';
}

/** Gain reduction bar, 0 (no reduction) to 1 (GR_FULL_DB or more). */
export function grFraction(gr: number, full = GR_FULL_DB): number {
  if (!Number.isFinite(gr) || gr <= 0) return 0;
  return Math.min(1, gr / full);
}

export function formatDb(db: number): string {
  if (!Number.isFinite(db)) return '—';
  if (db === SILENT_DB) return '−∞';
  const s = db.toFixed(1);
  return s.startsWith('-') ? `−${s.slice(1)}` : db > 0 ? `+${s}` : s;
}

/**
 * Peak-hold marker: holds the highest level for holdMs, then falls at fallDbPerS.
 * Time is passed in, so the behaviour is driven by the caller's clock.
 */
export class PeakHold {
  private value = -Infinity;
  private heldAt = 0;

  constructor(
    private readonly holdMs = 1500,
    private readonly fallDbPerS = 20,
  ) {}

  update(db: number, nowMs: number): number {
    const current = this.read(nowMs);
    if (db >= current) {
      this.value = db;
      this.heldAt = nowMs;
    }
    return this.read(nowMs);
  }

  read(nowMs: number): number {
    const since = nowMs - this.heldAt - this.holdMs;
    if (since <= 0) return this.value;
    return this.value - (since / 1000) * this.fallDbPerS;
  }
}

/** Keeps the peak lamp lit for holdMs after the last reading that reported a peak. */
export class PeakLamp {
  private lastAt = -Infinity;
  constructor(private readonly holdMs = 1500) {}
  update(peak: boolean, nowMs: number): boolean {
    if (peak) this.lastAt = nowMs;
    return nowMs - this.lastAt < this.holdMs;
  }
}

/** The status line of the meters: what the last readings say, not merely that reading goes on. */
export function liveStatus(
  s: { polling: boolean; paused: boolean; readings: number; failing: number },
  lang: Lang = 'en',
): string {
  const t = METERS_TEXTS.of(lang);
  if (s.paused) return t.paused;
  if (!s.polling) return '';
  if (s.failing > 0) return s.failing === 1 ? t.notLiveOne : t.notLive(s.failing);
  return s.readings > 0 ? t.live : t.waiting;
}
