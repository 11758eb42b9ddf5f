// The outcome of a flash as a production record: what went into which unit,
// when, how long it took, how it ended and where the unit is now. The same text
// is copied and saved.

import { formatLocalTime, formatOffset, formatSeconds, groupDigits } from '../../lib/format';
import { hex4 } from '../../lib/hex';
import type { Lang } from '../../lib/i18n';
import { explain, skipText, warningText, type Explained } from '../../lib/messages';
import { deviceName, spellUnit } from '../../lib/unit';
import type { FlashOptions, FlashReport } from '../../types';
import type { BackCheck } from '../devices/target';
import {
  failedStep,
  isDryRun,
  REGION_STEPS,
  stepTitle,
  STEPS,
  unitState,
  type FlashRun,
  type FoundFile,
  type StepId,
} from './phase';
import { FLASH_TEXTS } from './texts';

export interface JobUnit {
  /** The product string the unit reported; '' for a bare bootloader. */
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

const EN = FLASH_TEXTS.of('en');
export const DRY_RUN_TITLE = EN.dryRunTitle;
export const IN_BOOTLOADER = EN.inBootloader;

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

/** The unit's name: its product string, or what its IDs say it is. */
export function jobUnitName(u: JobUnit, lang: Lang = 'en'): string {
  return deviceName({ product: u.name, vendor_id: u.vendor_id, product_id: u.product_id }, lang);
}

export function verdict(run: FlashRun, job: FlashJob, lang: Lang = 'en'): Verdict | null {
  const o = run.outcome;
  if (!o) return null;
  const t = FLASH_TEXTS.of(lang);
  if (o.kind === 'error') {
    const error = explain(o.error, lang);
    // Cancelled before the restart, nothing was sent: the unit is as it was.
    if (o.cancelled)
      return {
        tone: 'cancel',
        title: t.flashCancelled,
        lead: unitState(run) === 'application' ? unitLine(run, job, lang) : error.action,
        error,
      };
    const at = failedStep(run);
    return {
      tone: 'bad',
      title: at ? t.failedAt(stepTitle(at, lang)) : t.flashFailed,
      lead: error.text,
      error,
    };
  }
  const r = o.report;
  if (dryRun(run, job)) return { tone: 'amber', title: t.dryRunTitle, lead: t.inBootloader, error: null };
  if (r.skipped.includes(ALL_FLAGGED))
    return { tone: 'amber', title: t.nothingTitle, lead: t.nothingLead, error: null };
  if (wroteRegions(r).length === 0)
    return { tone: 'ok', title: t.nothingNeeded, lead: unitLine(run, job, lang), error: null };
  return { tone: 'ok', title: t.complete, lead: unitLine(run, job, lang), error: null };
}

/** Where the unit is, in a sentence. */
export function unitLine(run: FlashRun, job: FlashJob, lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  const st = unitState(run);
  if (st === 'rebooting') {
    const b = job.back;
    if (!b || b.state === 'waiting') return t.rebooting;
    if (b.state === 'back' && b.by === 'port') return t.backOnPort(b.key);
    if (b.state === 'back')
      return b.by === 'id' ? t.backById(b.key, formatSeconds(b.afterMs)) : t.backAfter(b.key, formatSeconds(b.afterMs));
    // The back end saw the unit leave the bus and not return: say that, not a wait the page never had.
    const seen = run.outcome?.kind === 'report' ? run.outcome.report.unit?.mode : undefined;
    if (seen === 'absent') return t.leftBus;
    if (seen === 'bootloader') return t.inBootloader;
    return t.notBack(formatSeconds(b.waitedMs));
  }
  if (st === 'application') return job.unit.bootloader ? t.untouchedBoot : t.untouchedApp;
  if (st === 'bootloader') return t.inBootloader;
  if (st === 'restarting') return t.restartingBoot;
  return t.unknown;
}

export function optionsText(o: FlashOptions, lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  const on = [o.dry_run && t.optDry, o.allow_flashboot && t.optBoot, o.ignore_flags && t.optAll].filter(Boolean);
  return on.length ? on.join(', ') : t.none;
}

export function durationMs(run: FlashRun, now: number): number {
  return run.endedAfter ?? Math.max(0, now - run.startedAt);
}

/** The unit as the record names it: the same spelling as everywhere on the page. */
export function unitIdentity(u: JobUnit, lang: Lang = 'en'): string {
  const id = spellUnit({ ...u, name: jobUnitName(u, lang), serial: '' }, lang);
  return `${id.text}${u.bootloader ? ` (${FLASH_TEXTS.of(lang).inItsBoot})` : ''}`;
}

/** A step's state in words, as the step list and the record show it. */
export function stepWord(run: FlashRun, job: FlashJob, s: StepId, lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  const st = run.steps[s];
  // The feed also marks the chip's answer of a dry run; only a region would be written.
  if (st === 'done' && run.details[s] === 'dry run' && REGION_STEPS.includes(s)) return t.wouldWrite;
  if (st === 'skipped' && (s === 'reset' || s === 'wait') && (job.unit.bootloader || run.steps.reset === 'skipped'))
    return t.notNeeded;
  if (st === 'pending' && !run.outcome) return t.waiting;
  const words: Record<string, string> = {
    pending: t.notReached,
    active: t.running,
    done: t.done,
    skipped: t.skipped,
    failed: t.stepFailed,
  };
  return words[st];
}

/** What a step list says of a step: 'rehearsed' and 'unneeded' read differently from plain done and skipped. */
export function stepNuance(run: FlashRun, job: FlashJob, s: StepId): 'rehearsed' | 'unneeded' | null {
  const word = stepWord(run, job, s);
  return word === EN.wouldWrite ? 'rehearsed' : word === EN.notNeeded ? 'unneeded' : null;
}

export type FieldKey =
  | 'result'
  | 'serial'
  | 'controller'
  | 'firmware'
  | 'file'
  | 'version'
  | 'chip'
  | 'size'
  | 'crc'
  | 'options'
  | 'started'
  | 'duration'
  | 'now';

/** A field of the record: its name in the page's language, its text, and which field it is. */
export type RecordField = [label: string, value: string, key: FieldKey];

/** The record's fields, in the order the page and the text show them. */
export function recordFields(run: FlashRun, job: FlashJob, now: number, lang: Lang = 'en'): RecordField[] {
  const t = FLASH_TEXTS.of(lang);
  const v = verdict(run, job, lang);
  const f = job.file;
  const u = job.unit;
  const fields: RecordField[] = [
    [t.result, v ? v.title : t.stillRunning, 'result'],
    [
      t.serial,
      u.serial
        ? u.serial + (u.serialSeenEarlier ? t.readBefore : '') + (u.serialReadAfter ? t.readAfter : '')
        : t.noSerial,
      'serial',
    ],
    [t.controller, unitIdentity(u, lang), 'controller'],
    [t.firmware, f.origin, 'firmware'],
  ];
  if (f.path !== f.origin) fields.push([t.file, f.path, 'file']);
  fields.push(
    [t.versionLabel, f.version ?? t.noVersion, 'version'],
    [t.chip, f.chip, 'chip'],
    [t.size, t.bytes(groupDigits(f.size)), 'size'],
    ['CRC', t.crcText(hex4(f.crc), f.crcOk), 'crc'],
    [t.options, optionsText(job.options, lang), 'options'],
    [t.started, formatLocalTime(job.started), 'started'],
    [t.duration, formatSeconds(durationMs(run, now)), 'duration'],
    [t.controllerNow, unitLine(run, job, lang), 'now'],
  );
  return fields;
}

/** The steps in one line, as the record and the outcome's details show them. */
export function stepsText(run: FlashRun, job: FlashJob, lang: Lang = 'en', sep = ', '): string {
  return STEPS.map((s) => `${stepTitle(s, lang)} ${stepWord(run, job, s, lang)}`).join(sep);
}

function outcomeLines(run: FlashRun, job: FlashJob, lang: Lang): string[] {
  const t = FLASH_TEXTS.of(lang);
  const o = run.outcome;
  const steps = `${t.steps}: ${stepsText(run, job, lang)}`;
  if (!o) return [t.runningLine, steps];
  const v = verdict(run, job, lang)!;
  if (o.kind === 'error') {
    const e = v.error!;
    const at = failedStep(run);
    return [
      v.title + '.',
      ...(at ? [`${t.failedStep}: ${stepTitle(at, lang)}`] : []),
      ...(run.found ? [t.confirmedFound(fileText(job.file, lang), foundText(run.found, lang))] : []),
      `${t.whatHappened}: ${e.text}`,
      ...(e.action ? [`${t.whatToDo}: ${e.action}`] : []),
      `${t.backEndText}: ${e.raw}`,
      steps,
    ];
  }
  const r = o.report;
  const dry = dryRun(run, job);
  const wrote = wroteRegions(r);
  const lines = [v.title, `${dry ? t.wouldWriteLabel : t.written}: ${wrote.length ? wrote.join(', ') : t.none}`];
  lines.push(
    `${t.skippedLabel}: ${r.skipped.length ? r.skipped.map((s) => `${skipText(s, dry, lang)} [${s}]`).join('; ') : t.none}`,
  );
  if (r.basic.warnings.length)
    lines.push(`${t.warnings}: ${r.basic.warnings.map((w) => `${warningText(w, lang)} [${w}]`).join('; ')}`);
  lines.push(`${t.chipFlags}: 0x${(r.flags.raw >>> 0).toString(16).padStart(8, '0')}`);
  lines.push(steps);
  return lines;
}

function fileText(f: JobFile, lang: Lang): string {
  const t = FLASH_TEXTS.of(lang);
  return t.fileFacts(groupDigits(f.size), hex4(f.crc)) + (f.version ? t.fileVersion(f.version) : '');
}

/** What the check found on disk: size, CRC and version, or why it could not be read. */
export function foundText(f: FoundFile, lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  if (f.problem) return f.size === null ? f.problem : t.unparsed(groupDigits(f.size), f.problem);
  const parts = [f.size === null ? null : t.bytes(groupDigits(f.size)), f.crc === null ? null : `CRC 0x${hex4(f.crc)}`];
  if (f.version) parts.push(t.version(f.version));
  return parts.filter(Boolean).join(', ') || t.nothingReadable;
}

/** The whole record as text: header, the log with times from the start, the outcome. */
export function recordText(run: FlashRun, job: FlashJob, now: number, lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  const fields = recordFields(run, job, now, lang);
  const width = Math.max(...fields.map(([k]) => k.length)) + 1;
  const out = [t.recordTitle, ''];
  for (const [k, v] of fields) out.push(`${(k + ':').padEnd(width + 1)}${v}`);
  out.push('', t.logTitle);
  for (const l of run.log) out.push(`${formatOffset(l.at).padStart(9)}  ${l.level.padEnd(5)}  ${l.msg}`);
  out.push('', t.outcomeTitle);
  for (const l of outcomeLines(run, job, lang)) out.push(`  ${l}`);
  return out.join('\n') + '\n';
}

/** A file name for the saved record: serial and start time, nothing a file system dislikes. */
export function recordFileName(job: FlashJob): string {
  const t = formatLocalTime(job.started).slice(0, 19).replace(' ', '_').replace(/:/g, '-');
  const who = (job.unit.serial || 'unit').replace(/[^A-Za-z0-9._-]+/g, '_');
  return `tonvale-flash-${who}-${t}.txt`;
}

/** Where the unit is, as the job sees it, in a few words for the sidebar. */
export function jobView(run: FlashRun, job: FlashJob, lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  const st = unitState(run);
  const detail = run.details.wait ?? '';
  const where = job.unit.bootloader ? `${job.unit.bus}:${job.unit.address}` : /^\d+:\d+$/.test(detail) ? detail : null;
  const inBoot = where ? t.inBootAt(where) : t.inItsBoot;
  if (run.outcome) {
    if (st === 'rebooting') {
      const b = job.back;
      if (b?.state === 'back') return t.viewBack(b.key);
      if (b?.state === 'missing') return t.viewNotBack;
      return t.viewRebooting;
    }
    if (st === 'application') return job.unit.bootloader ? t.viewUntouchedBoot(inBoot) : t.viewUntouchedApp;
    if (st === 'bootloader') return inBoot;
    return t.viewUnknown;
  }
  if (st === 'application') return t.viewChecking;
  if (st === 'restarting') return run.steps.wait === 'active' ? t.viewWaitBoot : t.viewRebooting;
  if (st === 'rebooting') return t.viewNewFirmware;
  const region = (['FlashBoot', 'Code', 'Const', 'Config'] as StepId[]).find((s) => run.steps[s] === 'active');
  if (!region) return inBoot;
  return dryRun(run, job) ? t.viewRehearsing(inBoot, region) : t.viewWriting(inBoot, region);
}

/** The outcome's main button: after a refusal because the file changed, looking at it again comes first. */
export function mainAction(v: Verdict, dry: boolean): 'inspect' | 'flash-now' | 'flash-again' {
  if (v.error?.family === 'file-changed') return 'inspect';
  return dry ? 'flash-now' : 'flash-again';
}
