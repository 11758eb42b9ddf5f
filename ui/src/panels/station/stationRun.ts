// The station as the page drives it: the pinned firmware, the run's settings,
// one row per unit from the back end's per-unit events, counts and units per
// hour on the page's own clock, cancelling behind a confirmation, and catching
// up with a run that was going on before the page loaded. Bridge and clock are
// passed in.

import type { FlashOptions } from '../../types';
import type { Firmware } from '../firmware/source';
import type { DoneEvent, RunEvent, StartAnswer, StationStatus, UnitEvent } from './events';
import { expectOf, pin, type Pinned, type PinRefusal } from './pin';
import { fromStatus, NO_ROWS, onDone, onUnit, seed, type Rows } from './rows';

export interface StationBridge {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
}

export interface StationSettings {
  operator: string;
  workOrder: string;
  /** The production log the save dialog granted; null: no log yet. */
  log: string | null;
}

export interface StationState {
  pinned: Pinned | null;
  pinning: boolean;
  pinError: PinRefusal | { read: string } | null;
  running: boolean;
  starting: boolean;
  auto: boolean;
  passed: number;
  failed: number;
  total: number;
  /** Why the run stopped by itself, e.g. the log could not be written. */
  reason: string | null;
  /** The back end refused a command (start while another station runs, …). */
  error: string | null;
  rows: Rows;
  /** Units per hour count from here: the page's clock when it saw the run start, and the total then. */
  since: number | null;
  base: number;
  stoppedAt: number | null;
  /** A cancel waiting for its confirmation: one port, or every unit (null). */
  confirm: { port: string | null } | null;
  settings: StationSettings;
}

const INITIAL: StationState = {
  pinned: null,
  pinning: false,
  pinError: null,
  running: false,
  starting: false,
  auto: false,
  passed: 0,
  failed: 0,
  total: 0,
  reason: null,
  error: null,
  rows: NO_ROWS,
  since: null,
  base: 0,
  stoppedAt: null,
  confirm: null,
  settings: { operator: '', workOrder: '', log: null },
};

const text = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const orNull = (s: string) => (s.trim() === '' ? null : s.trim());

export class StationDriver {
  private state: StationState = INITIAL;
  private readonly watchers = new Set<(s: StationState) => void>();

  constructor(
    private readonly bridge: StationBridge,
    private readonly now: () => number,
  ) {}

  get current(): StationState {
    return this.state;
  }

  subscribe(fn: (s: StationState) => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  /** Listens to the station's events; the returned function stops. */
  attach(): () => void {
    const offs = [
      this.bridge.listen<UnitEvent>('station-unit', (ev) =>
        this.set({ rows: onUnit(this.state.rows, ev, this.now()) }),
      ),
      this.bridge.listen<DoneEvent>('station-done', (ev) =>
        this.set({ rows: onDone(this.state.rows, ev, this.now()) }),
      ),
      this.bridge.listen<RunEvent>('station-run', (ev) => this.onRun(ev)),
    ];
    return () => offs.forEach((off) => off());
  }

  /** A page loaded while a station runs picks up its counts and units. */
  readonly catchUp = async (): Promise<void> => {
    let s: StationStatus;
    try {
      s = await this.bridge.invoke<StationStatus>('station_status');
    } catch {
      return; // an older back end without a station: nothing to catch up with
    }
    if (!s.running && s.total === 0 && s.units.length === 0) return;
    const now = this.now();
    this.set({
      running: s.running,
      auto: s.auto,
      passed: s.passed,
      failed: s.failed,
      total: s.total,
      rows: fromStatus(s.units, now),
      since: s.running ? now : null,
      base: s.total,
      stoppedAt: null,
    });
  };

  readonly pin = async (f: Firmware | null, options: FlashOptions): Promise<void> => {
    if (this.state.running) return;
    this.set({ pinning: true, pinError: null });
    try {
      const p = await pin(f, options, (path) => this.bridge.invoke<Uint8Array>('fs:read_file', { path }));
      if (typeof p === 'string') this.set({ pinning: false, pinError: p });
      else this.set({ pinning: false, pinned: p });
    } catch (e) {
      this.set({ pinning: false, pinError: { read: text(e) } });
    }
  };

  readonly unpin = (): void => {
    if (!this.state.running) this.set({ pinned: null, pinError: null });
  };

  readonly setSettings = (s: Partial<StationSettings>): void => {
    this.set({ settings: { ...this.state.settings, ...s } });
  };

  /** The production log, chosen in the save dialog (which grants the back end the path). */
  readonly pickLog = async (title: string): Promise<void> => {
    try {
      const path = await this.bridge.invoke<string | null>('dialog:save', {
        title,
        defaultPath: 'production-log.jsonl',
        filters: [{ name: 'JSON lines', extensions: ['jsonl'] }],
      });
      if (path) this.setSettings({ log: path });
    } catch (e) {
      this.set({ error: text(e) });
    }
  };

  /** "Flash all attached" (auto false) or "Auto" (also each unit plugged in later). */
  readonly start = async (auto: boolean): Promise<void> => {
    const { pinned, settings } = this.state;
    if (!pinned || this.state.running || this.state.starting) return;
    this.set({ starting: true, error: null, reason: null, rows: NO_ROWS });
    try {
      const answer = await this.bridge.invoke<StartAnswer>('station_start', {
        path: pinned.path,
        options: pinned.options,
        expect: expectOf(pinned),
        auto,
        ports: null,
        log: settings.log,
        operator: orNull(settings.operator),
        workOrder: orNull(settings.workOrder),
      });
      // Events of this run may have arrived before the answer and started it already.
      if (!this.state.running) this.began(auto);
      this.set({ starting: false, rows: seed(this.state.rows, answer.units, this.now()) });
    } catch (e) {
      this.set({ starting: false, error: text(e) });
    }
  };

  /** No new units; the running ones go on to their end. */
  readonly stop = async (): Promise<void> => {
    await this.bridge.invoke('station_stop').catch((e) => this.set({ error: text(e) }));
  };

  /** Asks first: a stray key press never cancels a unit. */
  readonly askCancel = (port: string | null): void => {
    if (this.state.running || this.state.rows.list.some((r) => r.outcome === null)) this.set({ confirm: { port } });
  };

  readonly dismissCancel = (): void => this.set({ confirm: null });

  readonly confirmCancel = async (): Promise<void> => {
    const c = this.state.confirm;
    if (!c) return;
    this.set({ confirm: null });
    await this.bridge.invoke('station_cancel', { port: c.port }).catch((e) => this.set({ error: text(e) }));
  };

  /** Units ended per hour since the page saw the run start. */
  unitsPerHour(at = this.now()): number | null {
    const { since, total, base, stoppedAt } = this.state;
    if (since === null || total <= base) return null;
    const ms = (stoppedAt ?? at) - since;
    return ms > 0 ? ((total - base) * 3_600_000) / ms : null;
  }

  private began(auto: boolean) {
    this.set({
      running: true,
      auto,
      passed: 0,
      failed: 0,
      total: 0,
      since: this.now(),
      base: 0,
      stoppedAt: null,
    });
  }

  private onRun(ev: RunEvent) {
    // The first word of a run this page did not start (another window, or before a reload).
    if (ev.running && !this.state.running) {
      if (!this.state.starting) this.set({ rows: NO_ROWS, reason: null });
      this.began(ev.auto);
    }
    const stopping = this.state.running && !ev.running;
    this.set({
      running: ev.running,
      auto: ev.auto,
      passed: ev.passed,
      failed: ev.failed,
      total: ev.total,
      reason: ev.reason ?? this.state.reason,
      stoppedAt: stopping ? this.now() : this.state.stoppedAt,
    });
  }

  private set(s: Partial<StationState>) {
    this.state = { ...this.state, ...s };
    this.watchers.forEach((fn) => fn(this.state));
  }
}
