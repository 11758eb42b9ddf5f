// Follows a running flash from the back end's structured step feed ("flash-step")
// and its progress, flag and log events. The log is kept for display only: no
// step ever moves because of a log line. Pure: each event gives a new run.

import type { Lang } from '../../lib/i18n';
import { CANCELLED } from '../../lib/messages';
import { FLASH_TEXTS } from './texts';
import type { Flags, FlashReport, LogEvent, ProgressEvent } from '../../types';

export type StepId = 'check' | 'reset' | 'wait' | 'answer' | 'FlashBoot' | 'Code' | 'Const' | 'Config' | 'finish';
export type StepState = 'pending' | 'active' | 'done' | 'skipped' | 'failed';

export const STEPS: StepId[] = ['check', 'reset', 'wait', 'answer', 'FlashBoot', 'Code', 'Const', 'Config', 'finish'];
export const REGION_STEPS: StepId[] = ['FlashBoot', 'Code', 'Const', 'Config'];

/** A step's name; the regions keep theirs in every language. */
export function stepTitle(s: StepId, lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  const named: Partial<Record<StepId, string>> = {
    check: t.stepCheck,
    reset: t.stepReset,
    wait: t.stepWait,
    answer: t.stepAnswer,
    finish: t.stepFinish,
  };
  return named[s] ?? s;
}

/** The detail the back end gives a region or the finish in a dry run. */
export const DRY_RUN_DETAIL = 'dry run';

export interface Wait {
  what: 'erase' | 'dual-bank';
  ms: number;
}

/** What a flash found on disk when it refused the file at "Check file". */
export interface FoundFile {
  size: number | null;
  crc: number | null;
  version: string | null;
  /** Why it could not be read or parsed. */
  problem: string | null;
}

/** Payload of "flash-step". */
export interface StepEvent {
  step: StepId;
  state: Exclude<StepState, 'pending'>;
  detail: string | null;
  wait: Wait | null;
  /** Only on a refused file. */
  found?: FoundFile | null;
}

export interface LogLine {
  /** The back end's 'info' or 'warn'; the line the page adds itself for the final error is 'error'. */
  level: LogEvent['level'] | 'error';
  msg: string;
  /** ms since the run started. */
  at: number;
}

export type FlashEvent =
  | { type: 'log'; ev: LogEvent; at: number }
  | { type: 'step'; ev: StepEvent; at: number; /** The page's own check, not the back end's feed. */ local?: boolean }
  | { type: 'flags'; flags: Flags }
  | { type: 'progress'; ev: ProgressEvent; at: number }
  | { type: 'report'; report: FlashReport; at: number }
  | { type: 'error'; error: string; at: number };

export type Outcome = { kind: 'report'; report: FlashReport } | { kind: 'error'; error: string; cancelled: boolean };

export interface FlashRun {
  steps: Record<StepId, StepState>;
  /** The detail the feed gave each step last (a failure's exact text, "dry run"). */
  details: Partial<Record<StepId, string>>;
  flags: Flags | null;
  regions: Record<string, ProgressEvent>;
  /** A wait the job is sitting in right now, e.g. an erase. */
  waiting: (Wait & { step: StepId }) | null;
  log: LogLine[];
  outcome: Outcome | null;
  /** performance.now() when the run began; events carry times relative to it. */
  startedAt: number;
  /** ms after startedAt when the answer came. */
  endedAfter: number | null;
  /** The back end's step feed was heard. */
  fed: boolean;
  /** What the check found on disk when it refused the file. */
  found: FoundFile | null;
}

const SETTLED: StepState[] = ['done', 'skipped', 'failed'];

export function newRun(at = 0): FlashRun {
  const steps = Object.fromEntries(STEPS.map((s) => [s, 'pending'])) as Record<StepId, StepState>;
  return {
    steps,
    details: {},
    flags: null,
    regions: {},
    waiting: null,
    log: [],
    outcome: null,
    startedAt: at,
    endedAfter: null,
    fed: false,
    found: null,
  };
}

/** The last step that is running, if any. */
export function activeStep(run: FlashRun): StepId | null {
  for (let i = STEPS.length - 1; i >= 0; i--) if (run.steps[STEPS[i]] === 'active') return STEPS[i];
  return null;
}

export function failedStep(run: FlashRun): StepId | null {
  return STEPS.find((s) => run.steps[s] === 'failed') ?? null;
}

function isStepEvent(ev: unknown): ev is StepEvent {
  const e = ev as StepEvent;
  return !!e && STEPS.includes(e.step) && ['active', 'done', 'skipped', 'failed'].includes(e.state);
}

export function reduce(run: FlashRun, e: FlashEvent): FlashRun {
  switch (e.type) {
    case 'log':
      return { ...run, log: [...run.log, { level: e.ev.level, msg: e.ev.msg, at: e.at }] };
    case 'step': {
      // The feed is the authority on steps, even for a late event after the answer.
      if (!isStepEvent(e.ev)) return run;
      const { step, state, detail, wait } = e.ev;
      const steps = { ...run.steps, [step]: state };
      const details = { ...run.details };
      if (detail !== null && detail !== undefined) details[step] = detail;
      let waiting = run.waiting;
      if (state === 'active') waiting = wait ? { ...wait, step } : waiting?.step === step ? null : waiting;
      else if (waiting?.step === step) waiting = null;
      const found = e.ev.found ?? run.found;
      return { ...run, steps, details, waiting, fed: run.fed || !e.local, found };
    }
    case 'flags':
      return run.outcome ? run : { ...run, flags: e.flags };
    case 'progress':
      return run.outcome ? run : { ...run, regions: { ...run.regions, [e.ev.label]: e.ev } };
    case 'report':
      if (run.outcome) return run;
      return { ...run, waiting: null, outcome: { kind: 'report', report: e.report }, endedAfter: e.at };
    case 'error': {
      if (run.outcome) return run;
      const steps = { ...run.steps };
      const details = { ...run.details };
      // A failure the feed did not place (the call itself was refused) goes on the step that was running.
      if (!failedStep(run)) {
        const at = activeStep(run);
        if (at) {
          steps[at] = 'failed';
          details[at] = e.error;
        }
      }
      const log = [...run.log, { level: 'error' as const, msg: e.error, at: e.at }];
      return {
        ...run,
        steps,
        details,
        log,
        waiting: null,
        outcome: { kind: 'error', error: e.error, cancelled: e.error === CANCELLED },
        endedAfter: e.at,
      };
    }
  }
}

/** Whether the run is a rehearsal: the back end marks its regions and finish with "dry run". */
export function isDryRun(run: FlashRun): boolean {
  return [...REGION_STEPS, 'finish' as StepId].some((s) => run.details[s] === DRY_RUN_DETAIL);
}

/** Where the controller is, as the job sees it. */
export type UnitState = 'application' | 'restarting' | 'bootloader' | 'rebooting' | 'unknown';

/**
 * The controller's state from the steps alone: untouched until the restart, in its
 * bootloader from then until the finish frame, rebooting into its firmware after it.
 */
export function unitState(run: FlashRun): UnitState {
  const s = run.steps;
  // The flash was started but its steps were never reported: nothing can be said.
  if (run.outcome && !run.fed && s.check !== 'failed') return 'unknown';
  if (s.finish === 'done' || s.finish === 'active') return 'rebooting';
  if (s.wait === 'done' || s.reset === 'skipped' || s.wait === 'skipped') return 'bootloader';
  if (s.reset === 'failed' || s.wait === 'failed') return 'unknown';
  if (s.reset === 'done' || s.reset === 'active' || s.wait === 'active') return run.outcome ? 'unknown' : 'restarting';
  if (STEPS.slice(3).some((x) => s[x] !== 'pending')) return 'bootloader';
  return 'application';
}

/** One line saying what the flash is doing right now. */
export function phaseText(run: FlashRun, dryRun = isDryRun(run), lang: Lang = 'en'): string {
  const t = FLASH_TEXTS.of(lang);
  if (run.outcome) {
    if (run.outcome.kind === 'report') return dryRun ? t.dryFinished : t.finished;
    return run.outcome.cancelled ? t.cancelled : t.failed;
  }
  const at = activeStep(run);
  if (run.waiting?.what === 'dual-bank') return t.dualBank(run.waiting.ms);
  switch (at) {
    case 'check':
      return t.checking;
    case 'reset':
      return t.restarting;
    case 'wait':
      return t.waitingBoot;
    case 'answer':
      return t.asking;
    case 'FlashBoot':
    case 'Code':
    case 'Const':
    case 'Config': {
      if (run.waiting?.what === 'erase') return t.erasing(at, run.waiting.ms);
      if (!run.regions[at]) return t.selecting(at);
      return dryRun ? t.rehearsing(at) : t.writing(at);
    }
    case 'finish':
      return t.finishing;
    default:
      if (STEPS.every((s) => run.steps[s] === 'pending')) return t.starting;
      if (STEPS.every((s) => SETTLED.includes(run.steps[s]))) return t.wrappingUp;
      return run.flags ? t.askingAgain : t.starting;
  }
}
