// One flash run from the page: checks that the file is still the one confirmed,
// honours a Cancel pressed during that check, starts the back end's job, follows
// only the events of the job this window started (and those trailing its answer
// a little), and waits for the unit to come back. Bridge and time are passed in.

import { CANCELLED, FILE_CHANGED } from '../../lib/messages';
import {
  deviceName,
  isBootloader,
  type Flags,
  type FlashOptions,
  type FlashReport,
  type LogEvent,
  type MvaInfo,
  type ProgressEvent,
  type UsbDev,
} from '../../types';
import { unitKey, waitForApplication } from '../devices/target';
import type { Firmware } from '../firmware/source';
import { newRun, reduce, unitState, type FlashEvent, type FlashRun, type StepEvent } from './phase';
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
    try {
      await this.runJob(a, info);
    } finally {
      this.lateUntil = this.clock.now() + LATE_EVENTS_MS;
      this.set({ ...this.state, flashing: false });
    }
    // A finished flash restarts the unit into its new firmware: see that it comes back, and where.
    if (this.state.run && unitState(this.state.run) === 'rebooting') {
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

  private async runJob(a: FlashStart, info: MvaInfo): Promise<void> {
    const at = () => this.clock.now() - (this.state.run?.startedAt ?? 0);
    const failCheck = (error: string) => {
      this.feed({ type: 'step', ev: check('failed', error), at: at(), local: true });
      this.feed({ type: 'error', error, at: at() });
    };
    // What is written must be what was confirmed: the file may have been rewritten since
    // (downloads and dropped files share one path).
    this.feed({ type: 'step', ev: check('active'), at: 0, local: true });
    let now: MvaInfo;
    try {
      now = await this.bridge.invoke<MvaInfo>('inspect_mva', { path: a.firmware.path });
    } catch (e) {
      return failCheck(String(e));
    }
    if (now.mva.total_size !== info.mva.total_size || now.mva.crc_computed !== info.mva.crc_computed)
      return failCheck(FILE_CHANGED);
    if (this.cancelAsked) return failCheck(CANCELLED);
    // The page's half of the check passed; the back end reports its own.
    this.feed({ type: 'step', ev: check('done'), at: at(), local: true });
    try {
      const report = await this.bridge.invoke<FlashReport>('flash_mva', {
        bus: a.unit.bus,
        address: a.unit.address,
        path: a.firmware.path,
        options: a.options,
        expect: { size: info.mva.total_size, crc: info.mva.crc_computed },
      });
      this.feed({ type: 'report', report, at: at() });
    } catch (e) {
      this.feed({ type: 'error', error: String(e), at: at() });
    }
  }

  private feed(e: FlashEvent) {
    if (this.state.run) this.set({ ...this.state, run: reduce(this.state.run, e) });
  }

  private setBack(job: FlashJob, back: FlashJob['back']) {
    // A newer flash may have started meanwhile; its record is not this one's.
    if (this.state.job?.started !== job.started) return;
    this.set({ ...this.state, job: { ...this.state.job, back } });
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
      name: deviceName(unit),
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
