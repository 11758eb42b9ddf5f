// One flash run from the page: checks that the file is still the one confirmed,
// honours a Cancel pressed during that check, starts the back end's job, follows
// only the events of the job this window started (and those trailing its answer
// a little), and sees the unit back: where the back end followed it by its port,
// or else by waiting for it in the device list. Bridge and time are passed in.

import { CANCELLED, FILE_CHANGED } from '../../lib/messages';
import {
  isBootloader,
  type Flags,
  type FlashOptions,
  type FlashReport,
  type LogEvent,
  type MvaInfo,
  type ProgressEvent,
  type UsbDev,
} from '../../types';
import { backFromReport, unitKey, waitForApplication } from '../devices/target';
import type { Firmware } from '../firmware/source';
import { newRun, reduce, unitState, type FlashEvent, type FlashRun, type FoundFile, type StepEvent } from './phase';
import type { FlashJob } from './record';

export interface FlashBridge {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
}

export interface FlashClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export interface FlashState {
  run: FlashRun | null;
  job: FlashJob | null;
  flashing: boolean;
}

export interface FlashStart {
  unit: UsbDev;
  firmware: Firmware;
  options: FlashOptions;
  /** The unit's serial from before it entered its serial-less bootloader, if known. */
  knownSerial: string | null;
  /** The devices attached now, to tell the unit apart when it returns without a known serial. */
  devices: UsbDev[];
}

/** Events of a flash may trail its answer a little. */
export const LATE_EVENTS_MS = 1000;

const check = (state: StepEvent['state'], detail: string | null = null): StepEvent => ({
  step: 'check',
  state,
  detail,
  wait: null,
});

export class FlashDriver {
  private state: FlashState = { run: null, job: null, flashing: false };
  private lateUntil = -Infinity;
  private cancelAsked = false;
  private readonly watchers = new Set<(s: FlashState) => void>();

  constructor(
    private readonly bridge: FlashBridge,
    private readonly clock: FlashClock,
  ) {}

  get current(): FlashState {
    return this.state;
  }

  subscribe(fn: (s: FlashState) => void): () => void {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  /** Listens to the back end's flash events; the returned function stops. */
  attach(): () => void {
    const since = () => this.clock.now() - (this.state.run?.startedAt ?? 0);
    // Events of a flash reach every window; only the one this window started is followed.
    const ours = () => this.state.flashing || this.clock.now() < this.lateUntil;
    const on = <T>(event: string, make: (p: T) => FlashEvent) =>
      this.bridge.listen<T>(event, (p) => {
        if (ours()) this.feed(make(p));
      });
    const offs = [
      on<LogEvent>('flash-log', (ev) => ({ type: 'log', ev, at: since() })),
      on<StepEvent>('flash-step', (ev) => ({ type: 'step', ev, at: since() })),
      on<ProgressEvent>('flash-progress', (ev) => ({ type: 'progress', ev, at: since() })),
      on<Flags>('upload-flags', (flags) => ({ type: 'flags', flags })),
    ];
    return () => offs.forEach((off) => off());
  }

  /** Cancel: before the back end's job starts it is never started; during it, the back end stops it. */
  readonly cancel = async (): Promise<void> => {
    if (!this.state.flashing) return;
    this.cancelAsked = true;
    await this.bridge.invoke('cancel_flash').catch(() => undefined);
  };

  readonly start = async (a: FlashStart): Promise<FlashState> => {
    const info = a.firmware.info;
    if (this.state.flashing || !info) return this.state;
    const job = jobOf(a, info);
    this.cancelAsked = false;
    this.set({ run: newRun(this.clock.now()), job, flashing: true });
    let report: FlashReport | null = null;
    try {
      report = await this.runJob(a, info);
    } finally {
      this.lateUntil = this.clock.now() + LATE_EVENTS_MS;
      this.set({ ...this.state, flashing: false });
    }
    // The back end followed the unit by its port and read it there: a unit flashed
    // from its bootloader shows its serial only now.
    const followed = report && backFromReport(report, 0);
    if (followed) {
      const serial = report?.unit?.serial ?? '';
      this.update(job, (j) => ({
        ...j,
        back: followed,
        unit: j.unit.serial ? j.unit : { ...j.unit, serial, serialReadAfter: serial !== '' },
      }));
    }
    // A finished flash restarts the unit into its new firmware: see that it comes back, and where.
    else if (this.state.run && unitState(this.state.run) === 'rebooting') {
      this.setBack(job, { state: 'waiting' });
      const before = a.devices.filter((d) => !isBootloader(d)).map(unitKey);
      const back = await waitForApplication(
        { ...job.unit, before },
        () => this.bridge.invoke<UsbDev[]>('list_devices'),
        this.clock,
      );
      this.setBack(job, back);
    }
    return this.state;
  };

  /** The back end's answer, or null when the flash did not run or failed. */
  private async runJob(a: FlashStart, info: MvaInfo): Promise<FlashReport | null> {
    const at = () => this.clock.now() - (this.state.run?.startedAt ?? 0);
    const failCheck = (error: string, found: FoundFile) => {
      this.feed({ type: 'step', ev: { ...check('failed', error), found }, at: at(), local: true });
      this.feed({ type: 'error', error, at: at() });
      return null;
    };
    // What is written must be what was confirmed: the file may have been rewritten since
    // (downloads and dropped files share one path).
    this.feed({ type: 'step', ev: check('active'), at: 0, local: true });
    let now: MvaInfo;
    try {
      now = await this.bridge.invoke<MvaInfo>('inspect_mva', { path: a.firmware.path });
    } catch (e) {
      const why = String(e);
      return failCheck(why, { size: null, crc: null, version: null, problem: why });
    }
    const found = { size: now.mva.total_size, crc: now.mva.crc_computed, version: null, problem: null };
    if (now.mva.total_size !== info.mva.total_size || now.mva.crc_computed !== info.mva.crc_computed)
      return failCheck(FILE_CHANGED, found);
    if (this.cancelAsked) return failCheck(CANCELLED, found);
    // The page's half of the check passed; the back end reports its own.
    this.feed({ type: 'step', ev: check('done'), at: at(), local: true });
    try {
      const report = await this.bridge.invoke<FlashReport>('flash_mva', {
        bus: a.unit.bus,
        address: a.unit.address,
        path: a.firmware.path,
        options: a.options,
        expect: { size: info.mva.total_size, crc: info.mva.crc_computed, chip: info.mva.chip_name },
      });
      this.feed({ type: 'report', report, at: at() });
      return report;
    } catch (e) {
      this.feed({ type: 'error', error: String(e), at: at() });
      return null;
    }
  }

  private feed(e: FlashEvent) {
    if (this.state.run) this.set({ ...this.state, run: reduce(this.state.run, e) });
  }

  private setBack(job: FlashJob, back: FlashJob['back']) {
    this.update(job, (j) => ({ ...j, back }));
  }

  private update(job: FlashJob, fn: (j: FlashJob) => FlashJob) {
    // A newer flash may have started meanwhile; its record is not this one's.
    if (this.state.job?.started !== job.started) return;
    this.set({ ...this.state, job: fn(this.state.job) });
  }

  private set(s: FlashState) {
    this.state = s;
    this.watchers.forEach((fn) => fn(s));
  }
}

function jobOf(a: FlashStart, info: MvaInfo): FlashJob {
  const { unit, firmware, options, knownSerial } = a;
  const boot = isBootloader(unit);
  return {
    unit: {
      name: unit.product,
      // A bootloader has no serial of its own; the unit's is known from before its restart.
      serial: unit.serial || (boot ? (knownSerial ?? '') : ''),
      serialSeenEarlier: !unit.serial && boot && !!knownSerial,
      vendor_id: unit.vendor_id,
      product_id: unit.product_id,
      bus: unit.bus,
      address: unit.address,
      bootloader: boot,
    },
    file: {
      origin: firmware.origin,
      path: firmware.path,
      size: info.mva.total_size,
      crc: info.mva.crc_computed,
      crcOk: info.mva.crc_ok,
      chip: info.mva.chip_name,
      version: firmware.version,
    },
    options,
    started: new Date(),
    back: null,
  };
}
