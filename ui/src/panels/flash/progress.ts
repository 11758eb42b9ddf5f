// Flash progress arithmetic: overall share, transfer rate, time left, expected duration.

import type { Flags, FlashOptions, MvaInfo, PlanEntry, ProgressEvent } from '../../types';

export const CHUNK = 4096;
/** 16 reports per chunk, each followed by a fixed 5 ms pause. */
export const CHUNK_PACING_MS = 80;
/** Our estimate of the USB time of one chunk (16 reports and one acknowledgement). */
export const CHUNK_TRANSFER_MS = 20;
export const FLASHBOOT_ERASE_MS = 200;
export const DUAL_BANK_MS = 4000;
export const BEFORE_FINISH_MS = 100;
export const REGION_ORDER = ['FlashBoot', 'Code', 'Const', 'Config'] as const;

export interface Expected {
  label: string;
  total: number;
}

/**
 * Regions a flash is likely to write, in job order. Before the chip has answered
 * (flags null) every region with data counts; a forced run ignores the flags. The
 * chip is asked again before Const and Config, so this is a best guess that the
 * progress events correct.
 */
export function expectedRegions(info: MvaInfo, options: FlashOptions, flags: Flags | null): Expected[] {
  const forced = options.dry_run || options.ignore_flags;
  if (flags && flags.raw === 0 && !forced) return [];
  const want = (flag: keyof Flags) => forced || !flags || flags[flag] === true;
  const out: Expected[] = [];
  if (options.allow_flashboot && info.mini && (forced || flags?.flashboot === true)) {
    out.push({ label: 'FlashBoot', total: info.mini.total_len });
  }
  const flagOf: Record<string, keyof Flags> = { Code: 'code', Const: 'konst', Config: 'config' };
  for (const p of info.plan) {
    if (p.len > 0 && flagOf[p.label] && want(flagOf[p.label])) out.push({ label: p.label, total: p.len });
  }
  return out;
}

export interface Overall {
  done: number;
  total: number;
  fraction: number;
}

/** Bytes done over bytes expected; a region that reported progress counts with its real size. */
export function overallProgress(expected: Expected[], seen: Record<string, ProgressEvent>): Overall {
  const totals = new Map<string, number>();
  for (const e of expected) totals.set(e.label, e.total);
  let done = 0;
  for (const [label, p] of Object.entries(seen)) {
    totals.set(label, p.bytes_total);
    done += Math.min(p.bytes_done, p.bytes_total);
  }
  let total = 0;
  for (const t of totals.values()) total += t;
  return { done, total, fraction: total > 0 ? Math.min(1, done / total) : 0 };
}

/** Bytes per second over a sliding window of (time, bytes written so far) samples. */
export class RateMeter {
  private samples: { t: number; bytes: number }[] = [];
  constructor(private readonly windowMs = 5000) {}

  add(tMs: number, bytesSoFar: number): void {
    this.samples.push({ t: tMs, bytes: bytesSoFar });
    // Keep one sample older than the window so the span covers it whole.
    while (this.samples.length > 2 && this.samples[1].t <= tMs - this.windowMs) this.samples.shift();
  }

  /** null until two samples lie at different times. */
  rate(): number | null {
    if (this.samples.length < 2) return null;
    const a = this.samples[0];
    const b = this.samples[this.samples.length - 1];
    if (b.t <= a.t) return null;
    return ((b.bytes - a.bytes) * 1000) / (b.t - a.t);
  }

  reset(): void {
    this.samples = [];
  }
}

export function timeLeftMs(remainingBytes: number, bytesPerS: number | null): number | null {
  if (remainingBytes <= 0) return 0;
  if (bytesPerS === null || !(bytesPerS > 0)) return null;
  return (remainingBytes / bytesPerS) * 1000;
}

export function chunksOf(len: number): number {
  return Math.ceil(len / CHUNK);
}

export interface FlashTimeEstimate {
  /** Waits that the job always observes for the plan's regions. */
  fixedMs: number;
  /** fixedMs plus our estimate of the USB traffic. */
  totalMs: number;
  /** Added when the FlashBoot region is written too. */
  flashbootMs: number | null;
}

export function estimateFlashTime(plan: PlanEntry[], info: Pick<MvaInfo, 'mini' | 'mva'>): FlashTimeEstimate {
  let fixed = BEFORE_FINISH_MS;
  let chunks = 0;
  for (const p of plan) {
    if (p.len === 0) continue;
    fixed += p.erase_wait_ms + p.n_chunks * CHUNK_PACING_MS;
    chunks += p.n_chunks;
  }
  let flashboot: number | null = null;
  if (info.mini) {
    const n = chunksOf(info.mini.total_len);
    const marker = info.mva.code_meta?.dual_bank_marker;
    const dual = marker === 0x46 || marker === 0xff ? DUAL_BANK_MS : 0;
    flashboot = FLASHBOOT_ERASE_MS + n * (CHUNK_PACING_MS + CHUNK_TRANSFER_MS) + dual;
  }
  return { fixedMs: fixed, totalMs: fixed + chunks * CHUNK_TRANSFER_MS, flashbootMs: flashboot };
}
