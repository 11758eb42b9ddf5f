// Follows a running flash from its events: which step it is in, what each step
// came to, and how it ended. Pure: each event gives a new run.

import type { Flags, FlashReport, LogEvent, ProgressEvent } from './types';

export type StepId = 'reset' | 'wait' | 'answer' | 'FlashBoot' | 'Code' | 'Const' | 'Config' | 'finish';
export type StepState = 'pending' | 'active' | 'done' | 'skipped' | 'failed';

export const STEPS: StepId[] = ['reset', 'wait', 'answer', 'FlashBoot', 'Code', 'Const', 'Config', 'finish'];
export const REGION_STEPS: StepId[] = ['FlashBoot', 'Code', 'Const', 'Config'];

export const STEP_TITLES: Record<StepId, string> = {
  reset: 'Restart',
  wait: 'Bootloader',
  answer: "Chip's answer",
  FlashBoot: 'FlashBoot',
  Code: 'Code',
  Const: 'Const',
  Config: 'Config',
  finish: 'Finish',
};

export const CANCELLED = 'Upload cancelled';

export type FlashEvent =
  | { type: 'start'; at: number }
  | { type: 'log'; ev: LogEvent }
  | { type: 'flags'; flags: Flags }
  | { type: 'progress'; ev: ProgressEvent; at: number }
  | { type: 'report'; report: FlashReport }
  | { type: 'error'; error: string };

export type Outcome = { kind: 'report'; report: FlashReport } | { kind: 'error'; error: string; cancelled: boolean };

export interface FlashRun {
  steps: Record<StepId, StepState>;
  flags: Flags | null;
  regions: Record<string, ProgressEvent>;
  /** A wait the job is sitting in right now, e.g. an erase. */
  waiting: { what: 'erase' | 'dual-bank'; ms: number } | null;
  log: LogEvent[];
  outcome: Outcome | null;
  startedAt: number;
}

export function newRun(at = 0): FlashRun {
  const steps = Object.fromEntries(STEPS.map((s) => [s, 'pending'])) as Record<StepId, StepState>;
  steps.reset = 'active';
  return { steps, flags: null, regions: {}, waiting: null, log: [], outcome: null, startedAt: at };
}

/** The first step still running, if any. */
export function activeStep(run: FlashRun): StepId | null {
  return STEPS.find((s) => run.steps[s] === 'active') ?? null;
}

const FRAME_REGION: Record<string, StepId> = {
  'bootdat': 'FlashBoot',
  'codedata': 'Code',
  'constdat': 'Const',
  'cnfgdat': 'Config',
};

/** Moves to step `to`: whatever ran before it is done, whatever was never reached before it is skipped. */
function enter(steps: Record<StepId, StepState>, to: StepId): void {
  const idx = STEPS.indexOf(to);
  for (let i = 0; i < idx; i++) {
    const s = STEPS[i];
    if (steps[s] === 'active') steps[s] = 'done';
    else if (steps[s] === 'pending') steps[s] = 'skipped';
  }
  if (steps[to] === 'pending') steps[to] = 'active';
}

function fromLog(steps: Record<StepId, StepState>, msg: string): FlashRun['waiting'] | undefined {
  if (msg.startsWith('Chip đã ở Boot mode')) {
    steps.reset = 'skipped';
    steps.wait = 'skipped';
    return undefined;
  }
  if (msg.startsWith('ACK 0x55') || msg.startsWith('Không thấy ACK')) {
    enter(steps, 'wait');
    return undefined;
  }
  if (msg.startsWith('Boot device: ')) {
    enter(steps, 'answer');
    return undefined;
  }
  const frame = /^-> (\S+)/.exec(msg);
  if (frame) {
    const region = FRAME_REGION[frame[1]];
    if (region) enter(steps, region);
    else if (frame[1] === 'upinfo') enter(steps, 'finish');
    return null;
  }
  const erase = /^chờ xoá flash (\d+) ms/.exec(msg);
  if (erase) return { what: 'erase', ms: Number(erase[1]) };
  const dual = /^chờ cửa sổ dual-bank (\d+) ms/.exec(msg);
  if (dual) return { what: 'dual-bank', ms: Number(dual[1]) };
  const finished = /^(FlashBoot|Code|Const|Config): (xong|rỗng)/.exec(msg);
  if (finished) {
    const s = finished[1] as StepId;
    if (steps[s] === 'active' || steps[s] === 'pending') steps[s] = 'done';
    return null;
  }
  if (msg.startsWith('Firmware upload complete')) {
    enter(steps, 'finish');
    steps.finish = 'done';
    return null;
  }
  if (msg.startsWith('Device says nothing needs upgrade')) {
    for (const s of [...REGION_STEPS, 'finish'] as StepId[]) if (steps[s] === 'pending') steps[s] = 'skipped';
    return null;
  }
  return undefined;
}

export function reduce(run: FlashRun, e: FlashEvent): FlashRun {
  if (e.type === 'start') return newRun(e.at);
  if (e.type === 'log') {
    const log = [...run.log, e.ev];
    if (run.outcome) return { ...run, log };
    const steps = { ...run.steps };
    const waiting = fromLog(steps, e.ev.msg);
    return { ...run, log, steps, waiting: waiting === undefined ? run.waiting : waiting };
  }
  if (run.outcome) return run;
  switch (e.type) {
    case 'flags': {
      const steps = { ...run.steps };
      if (steps.answer !== 'done') enter(steps, 'answer');
      steps.answer = 'done';
      return { ...run, steps, flags: e.flags };
    }
    case 'progress': {
      const label = e.ev.label as StepId;
      const steps = { ...run.steps };
      if (REGION_STEPS.includes(label)) enter(steps, label);
      return { ...run, steps, waiting: null, regions: { ...run.regions, [e.ev.label]: e.ev } };
    }
    case 'report': {
      const r = e.report;
      const steps = { ...run.steps };
      const wrote: Record<string, boolean> = {
        FlashBoot: r.wrote_flashboot,
        Code: r.wrote_code,
        Const: r.wrote_const,
        Config: r.wrote_config,
      };
      for (const s of STEPS) {
        if (REGION_STEPS.includes(s)) steps[s] = wrote[s] ? 'done' : 'skipped';
        else if (steps[s] === 'active') steps[s] = 'done';
      }
      const nothingToDo = r.skipped.some((x) => x.startsWith('tất cả'));
      steps.finish = nothingToDo ? 'skipped' : 'done';
      return { ...run, steps, waiting: null, outcome: { kind: 'report', report: r } };
    }
    case 'error': {
      const steps = { ...run.steps };
      const at = activeStep(run);
      if (at) steps[at] = 'failed';
      return { ...run, steps, waiting: null, outcome: { kind: 'error', error: e.error, cancelled: e.error === CANCELLED } };
    }
  }
}

/** One line saying what the flash is doing right now. */
export function phaseText(run: FlashRun): string {
  if (run.outcome) {
    if (run.outcome.kind === 'report') return 'Finished';
    return run.outcome.cancelled ? 'Cancelled' : 'Failed';
  }
  const at = activeStep(run);
  if (run.waiting?.what === 'dual-bank') return `Waiting for the dual-bank window (${run.waiting.ms} ms)`;
  switch (at) {
    case 'reset':
      return 'Restarting the controller into its bootloader';
    case 'wait':
      return 'Waiting for the bootloader to appear (up to 9 s)';
    case 'answer':
      return 'Asking the chip which regions it needs';
    case 'FlashBoot':
    case 'Code':
    case 'Const':
    case 'Config': {
      if (run.waiting?.what === 'erase') return `Erasing ${at} (${run.waiting.ms} ms)`;
      const p = run.regions[at];
      return p ? `Writing ${at}` : `Selecting ${at}`;
    }
    case 'finish':
      return 'Finishing: the chip restarts into its new firmware';
    default:
      if (run.steps.finish !== 'pending') return 'Wrapping up';
      return run.flags ? 'Asking the chip again' : 'Starting';
  }
}
