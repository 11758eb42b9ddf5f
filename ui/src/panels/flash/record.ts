// The outcome of a flash as a production record: what went into which unit,
// when, how long it took, how it ended and where the unit is now. The same text
// is copied and saved.

import { formatLocalTime, formatOffset, formatSeconds, groupDigits } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import { explain, skipText, warningText, type Explained } from '../../lib/messages';
import type { FlashOptions, FlashReport } from '../../types';
import type { BackCheck } from '../devices/target';
import {
  failedStep,
  isDryRun,
  REGION_STEPS,
  STEP_TITLES,
  STEPS,
  unitState,
  type FlashRun,
  type FoundFile,
  type StepId,
} from './phase';

export interface JobUnit {
  name: string;
  serial: string;
  /** The serial was read before the unit entered its bootloader, which reports none. */
  serialSeenEarlier?: boolean;
  /** The unit was flashed from its bootloader; the serial was read when it came back. */
  serialReadAfter?: boolean;
  vendor_id: number;
  product_id: number;
  bus: number;
  address: number;
  bootloader: boolean;
}

export interface JobFile {
  /** What the technician picked: a path, a URL or a dropped file's name. */
  origin: string;
  path: string;
  size: number;
  crc: number;
  crcOk: boolean;
  chip: string;
  version: string | null;
}

/** What the technician confirmed, kept with the run. */
export interface FlashJob {
  unit: JobUnit;
  file: JobFile;
  options: FlashOptions;
  started: Date;
  /** Whether the unit came back in application mode after the flash. */
  back: BackCheck | null;
}

export const ALL_FLAGGED = 'tất cả (4 cờ đều 0)';

export type Tone = 'ok' | 'amber' | 'bad' | 'cancel';

export interface Verdict {
  tone: Tone;
  title: string;
  /** The sentence under the title. */
  lead: string;
  /** For a failure: the back end's message explained. */
  error: Explained | null;
}

export const DRY_RUN_TITLE = 'Dry run finished — nothing was written.';
export const IN_BOOTLOADER = 'The controller is waiting in its bootloader; flash it to bring it back.';

export function wroteRegions(r: FlashReport): string[] {
  return [
    r.wrote_flashboot && 'FlashBoot',
    r.wrote_code && 'Code',
    r.wrote_const && 'Const',
    r.wrote_config && 'Config',
  ].filter(Boolean) as string[];
}

export function dryRun(run: FlashRun, job: FlashJob): boolean {
  return job.options.dry_run || isDryRun(run);
}

export function verdict(run: FlashRun, job: FlashJob): Verdict | null {
  const o = run.outcome;
  if (!o) return null;
  if (o.kind === 'error') {
    const error = explain(o.error);
    // Cancelled before the restart, nothing was sent: the unit is as it was.
    if (o.cancelled)
      return {
        tone: 'cancel',
        title: 'Flash cancelled',
        lead: unitState(run) === 'application' ? unitLine(run, job) : error.action,
        error,
      };
    const at = failedStep(run);
    return {
      tone: 'bad',
      title: at ? `Flash failed at “${STEP_TITLES[at]}”` : 'Flash failed',
      lead: error.text,
      error,
    };
  }
  const r = o.report;
  if (dryRun(run, job)) return { tone: 'amber', title: DRY_RUN_TITLE, lead: IN_BOOTLOADER, error: null };
  if (r.skipped.includes(ALL_FLAGGED)) {
    return {
      tone: 'amber',
      title: 'Nothing was written — the chip needs none of these regions.',
      lead: 'The controller is waiting in its bootloader; flash it with “Write every region” to bring it back.',
      error: null,
    };
  }
  if (wroteRegions(r).length === 0)
    return { tone: 'ok', title: 'Flash finished — nothing needed writing', lead: unitLine(run, job), error: null };
  return { tone: 'ok', title: 'Flash complete', lead: unitLine(run, job), error: null };
}

/** Where the unit is, in a sentence. */
export function unitLine(run: FlashRun, job: FlashJob): string {
  const st = unitState(run);
  if (st === 'rebooting') {
    const b = job.back;
    if (!b || b.state === 'waiting') return 'The controller is restarting into its new firmware…';
    if (b.state === 'back' && b.by === 'port')
      return `The controller is back in application mode at ${b.key}, on the port it was flashed in.`;
    if (b.state === 'back')
      return `The controller is back in application mode at ${b.key}, ${formatSeconds(b.afterMs)} after the flash${b.by === 'id' ? ' (found by VID:PID: it has no serial number)' : ''}.`;
    return `The controller did not show up in application mode within ${formatSeconds(b.waitedMs)}. Check it on the Devices panel.`;
  }
  if (st === 'application')
    return job.unit.bootloader
      ? 'The controller was not touched: it is still in its bootloader; flash it to bring it back.'
      : 'The controller was not touched: it is still in application mode.';
  if (st === 'bootloader') return IN_BOOTLOADER;
  if (st === 'restarting') return 'The controller is restarting into its bootloader…';
  return 'Where the controller is now is not known: check the Devices panel.';
}

export function optionsText(o: FlashOptions): string {
  const on = [
    o.dry_run && 'dry run',
    o.allow_flashboot && 'FlashBoot allowed',
    o.ignore_flags && 'every region',
  ].filter(Boolean);
  return on.length ? on.join(', ') : 'none';
}

export function durationMs(run: FlashRun, now: number): number {
  return run.endedAfter ?? Math.max(0, now - run.startedAt);
}

export function unitIdentity(u: JobUnit): string {
  return `${u.name}, ${hex4(u.vendor_id)}:${hex4(u.product_id)} at bus ${u.bus} address ${u.address}${u.bootloader ? ' (in its bootloader)' : ''}`;
}

const STATE_WORDS: Record<string, string> = {
  pending: 'not reached',
  active: 'running',
  done: 'done',
  skipped: 'skipped',
  failed: 'failed',
};

/** A step's state in words, as the step list and the record show it. */
export function stepWord(run: FlashRun, job: FlashJob, s: StepId): string {
  const st = run.steps[s];
  // The feed also marks the chip's answer of a dry run; only a region would be written.
  if (st === 'done' && run.details[s] === 'dry run' && REGION_STEPS.includes(s)) return 'would write';
  if (st === 'skipped' && (s === 'reset' || s === 'wait') && (job.unit.bootloader || run.steps.reset === 'skipped'))
    return 'not needed';
  if (st === 'pending' && !run.outcome) return 'waiting';
  return STATE_WORDS[st];
}

/** The record's fields, in the order the page and the text show them. */
export function recordFields(run: FlashRun, job: FlashJob, now: number): [string, string][] {
  const v = verdict(run, job);
  const f = job.file;
  return [
    ['Result', v ? v.title : 'Running'],
    [
      'Serial',
      job.unit.serial
        ? job.unit.serial +
          (job.unit.serialSeenEarlier ? ' (read before it entered its bootloader)' : '') +
          (job.unit.serialReadAfter ? ', read after the flash' : '')
        : 'none (the unit reports no serial number)',
    ],
    ['Controller', unitIdentity(job.unit)],
    ['Firmware', f.origin],
    ...(f.path !== f.origin ? ([['File', f.path]] as [string, string][]) : []),
    ['Version', f.version ?? 'not shown in the file’s first bytes'],
    ['Chip', f.chip],
    ['Size', `${groupDigits(f.size)} bytes`],
    ['CRC', `0x${hex4(f.crc)} (${f.crcOk ? 'matches the file’s own' : 'does not match the file’s own'})`],
    ['Options', optionsText(job.options)],
    ['Started', formatLocalTime(job.started)],
    ['Duration', formatSeconds(durationMs(run, now))],
    ['Controller now', unitLine(run, job)],
  ];
}

function outcomeLines(run: FlashRun, job: FlashJob): string[] {
  const o = run.outcome;
  const steps = 'Steps: ' + STEPS.map((s) => `${STEP_TITLES[s]} ${stepWord(run, job, s)}`).join(', ');
  if (!o) return ['Still running.', steps];
  const v = verdict(run, job)!;
  if (o.kind === 'error') {
    const e = v.error!;
    const at = failedStep(run);
    return [
      v.title + '.',
      ...(at ? [`Failed step: ${STEP_TITLES[at]}`] : []),
      ...(run.found ? [`Confirmed file: ${fileText(job.file)}; found at flash time: ${foundText(run.found)}`] : []),
      `What happened: ${e.text}`,
      ...(e.action ? [`What to do: ${e.action}`] : []),
      `Back-end text: ${e.raw}`,
      steps,
    ];
  }
  const r = o.report;
  const wrote = wroteRegions(r);
  const lines = [
    v.title,
    `${dryRun(run, job) ? 'Would write' : 'Written'}: ${wrote.length ? wrote.join(', ') : 'none'}`,
  ];
  lines.push(
    `Skipped: ${r.skipped.length ? r.skipped.map((s) => `${skipText(s, dryRun(run, job))} [${s}]`).join('; ') : 'none'}`,
  );
  if (r.basic.warnings.length)
    lines.push(`Warnings: ${r.basic.warnings.map((w) => `${warningText(w)} [${w}]`).join('; ')}`);
  lines.push(`Chip's flags: 0x${(r.flags.raw >>> 0).toString(16).padStart(8, '0')}`);
  lines.push(steps);
  return lines;
}

function fileText(f: JobFile): string {
  return `${groupDigits(f.size)} bytes, CRC 0x${hex4(f.crc)}${f.version ? `, version ${f.version}` : ''}`;
}

/** What the check found on disk: size, CRC and version, or why it could not be read. */
export function foundText(f: FoundFile): string {
  if (f.problem) return f.size === null ? f.problem : `${groupDigits(f.size)} bytes that do not parse (${f.problem})`;
  const parts = [
    f.size === null ? null : `${groupDigits(f.size)} bytes`,
    f.crc === null ? null : `CRC 0x${hex4(f.crc)}`,
  ];
  if (f.version) parts.push(`version ${f.version}`);
  return parts.filter(Boolean).join(', ') || 'nothing readable';
}

/** The whole record as text: header, the log with times from the start, the outcome. */
export function recordText(run: FlashRun, job: FlashJob, now: number): string {
  const fields = recordFields(run, job, now);
  const width = Math.max(...fields.map(([k]) => k.length)) + 1;
  const out = ['Tonvale Suite flash record', ''];
  for (const [k, v] of fields) out.push(`${(k + ':').padEnd(width + 1)}${v}`);
  out.push('', 'Log (seconds from the start):');
  for (const l of run.log) out.push(`${formatOffset(l.at).padStart(9)}  ${l.level.padEnd(5)}  ${l.msg}`);
  out.push('', 'Outcome:');
  for (const l of outcomeLines(run, job)) out.push(`  ${l}`);
  return out.join('\n') + '\n';
}

/** A file name for the saved record: serial and start time, nothing a file system dislikes. */
export function recordFileName(job: FlashJob): string {
  const t = formatLocalTime(job.started).slice(0, 19).replace(' ', '_').replace(/:/g, '-');
  const who = (job.unit.serial || 'unit').replace(/[^A-Za-z0-9._-]+/g, '_');
  return `tonvale-flash-${who}-${t}.txt`;
}

/** Where the unit is, as the job sees it, in a few words for the sidebar. */
export function jobView(run: FlashRun, job: FlashJob): string {
  const st = unitState(run);
  const detail = run.details.wait ?? '';
  const where = job.unit.bootloader ? `${job.unit.bus}:${job.unit.address}` : /^\d+:\d+$/.test(detail) ? detail : null;
  const inBoot = where ? `in bootloader at ${where}` : 'in its bootloader';
  if (run.outcome) {
    if (st === 'rebooting') {
      const b = job.back;
      if (b?.state === 'back') return `back in application mode at ${b.key}`;
      if (b?.state === 'missing') return 'not back in application mode';
      return 'rebooting…';
    }
    if (st === 'application') return job.unit.bootloader ? `untouched, ${inBoot}` : 'untouched, in application mode';
    if (st === 'bootloader') return inBoot;
    return 'state unknown';
  }
  if (st === 'application') return 'checking the file';
  if (st === 'restarting') return run.steps.wait === 'active' ? 'rebooting… waiting for its bootloader' : 'rebooting…';
  if (st === 'rebooting') return 'rebooting into its new firmware…';
  const region = (['FlashBoot', 'Code', 'Const', 'Config'] as StepId[]).find((s) => run.steps[s] === 'active');
  return region ? `${inBoot}, ${dryRun(run, job) ? 'rehearsing' : 'writing'} ${region}` : inBoot;
}

/** The outcome's main button: after a refusal because the file changed, looking at it again comes first. */
export function mainAction(v: Verdict, dry: boolean): 'inspect' | 'flash-now' | 'flash-again' {
  if (v.error?.family === 'file-changed') return 'inspect';
  return dry ? 'flash-now' : 'flash-again';
}
