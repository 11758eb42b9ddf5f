import { describe, expect, it } from 'vitest';
import { report } from '../../lib/fixtures';
import {
  activeStep,
  failedStep,
  newRun,
  phaseText,
  reduce,
  STEPS,
  unitState,
  type FlashEvent,
  type FlashRun,
  type StepEvent,
  type StepId,
  type StepState,
} from './phase';
import { fixture, fixtureNames, replay, toEvents } from './replay';

function states(run: FlashRun): string {
  const short: Record<StepState, string> = { pending: '.', active: '>', done: '+', skipped: '-', failed: '!' };
  return STEPS.map((s) => short[run.steps[s]]).join('');
}
const step = (
  s: StepId,
  state: StepEvent['state'],
  detail: string | null = null,
  wait: StepEvent['wait'] = null,
): FlashEvent => ({ type: 'step', ev: { step: s, state, detail, wait }, at: 0 });
const play = (events: FlashEvent[], from = newRun()) => events.reduce(reduce, from);

// Step order: check reset wait answer FlashBoot Code Const Config finish
describe('recorded flashes replayed', () => {
  it.each([
    ['flash-ok.jsonl', '+++++++++', 'Finished', 'rebooting', null],
    ['flash-dry-run.jsonl', '++++-+++-', 'Dry run finished', 'bootloader', null],
    ['flash-from-bootloader.jsonl', '+--+-++++', 'Finished', 'rebooting', null],
    ['flash-crc-refused.jsonl', '!........', 'Failed', 'application', 'check'],
    ['flash-expect-mismatch.jsonl', '!........', 'Failed', 'application', 'check'],
    ['flash-cancelled.jsonl', '++++-!...', 'Cancelled', 'bootloader', 'Code'],
    // The chip asked for nothing: the unit stays in its bootloader, so the finish fails.
    ['flash-nothing-asked.jsonl', '++++----!', 'Failed', 'bootloader', 'finish'],
  ])('%s ends %s', (name, want, text, unit, failed) => {
    const run = replay(name);
    expect(states(run)).toBe(want);
    expect(phaseText(run)).toBe(text);
    expect(unitState(run)).toBe(unit);
    expect(failedStep(run)).toBe(failed);
    expect(activeStep(run)).toBeNull();
  });

  it('keeps the failing text on its step and as the last log line', () => {
    const run = replay('flash-crc-refused.jsonl');
    const text = 'CRC file MVA sai: tính 0x2D60, trong file 0xD29F';
    expect(run.details.check).toBe(text);
    expect(run.outcome).toEqual({ kind: 'error', error: text, cancelled: false });
    expect(run.log[run.log.length - 1]).toEqual({ level: 'error', msg: text, at: 2 });
  });

  it('marks the regions of a dry run and its finish as such', () => {
    const run = replay('flash-dry-run.jsonl');
    expect([run.details.Code, run.details.Const, run.details.Config, run.details.finish]).toEqual([
      'dry run',
      'dry run',
      'dry run',
      'dry run',
    ]);
    expect(run.outcome?.kind).toBe('report');
  });

  it('never moves a step on a log line', () => {
    // The log of a whole flash without its step events leaves every step pending.
    const logOnly = toEvents(fixture('flash-ok.jsonl')).filter((e) => e.type === 'log');
    expect(logOnly.length).toBeGreaterThan(20);
    expect(states(play(logOnly))).toBe('.........');
  });

  it('has a fixture for each recorded case', () => {
    expect(fixtureNames().sort()).toEqual(
      [
        'flash-cancelled.jsonl',
        'flash-crc-refused.jsonl',
        'flash-dry-run.jsonl',
        'flash-expect-mismatch.jsonl',
        'flash-from-bootloader.jsonl',
        'flash-nothing-asked.jsonl',
        'flash-ok.jsonl',
      ].sort(),
    );
  });
});

describe('flash phase while it runs', () => {
  const ok = toEvents(fixture('flash-ok.jsonl'));
  // The run as it stood right before the n-th event of a given kind.
  const before = (pred: (e: FlashEvent) => boolean) => play(ok.slice(0, ok.findIndex(pred)));
  const through = (pred: (e: FlashEvent) => boolean) => play(ok.slice(0, ok.findIndex(pred) + 1));
  const waits = (s: StepId, what: string) => (e: FlashEvent) =>
    e.type === 'step' && e.ev.step === s && e.ev.wait?.what === what;
  const isStep =
    (s: StepId, st: string, wait = false) =>
    (e: FlashEvent) =>
      e.type === 'step' && e.ev.step === s && e.ev.state === st && !!e.ev.wait === wait;

  it.each([
    ['nothing yet', () => newRun(), 'Starting', 'application'],
    ['checking the file', () => before(isStep('check', 'done')), 'Checking the file', 'application'],
    [
      'restarting',
      () => before(isStep('reset', 'done')),
      'Restarting the controller into its bootloader',
      'restarting',
    ],
    [
      'waiting for the bootloader',
      () => before(isStep('wait', 'done')),
      'Waiting for the bootloader to appear (up to 9 s)',
      'restarting',
    ],
    ['asking the chip', () => before(isStep('answer', 'done')), 'Asking the chip which regions it needs', 'bootloader'],
    ['selecting Code', () => before(isStep('Code', 'active', true)), 'Selecting Code', 'bootloader'],
    ['erasing Code', () => through(waits('Code', 'erase')), 'Erasing Code (6 ms)', 'bootloader'],
    [
      'in the dual-bank window',
      () => through(waits('FlashBoot', 'dual-bank')),
      'Waiting for the dual-bank window (4000 ms)',
      'bootloader',
    ],
    // The next event re-sends the step with no wait: the erase is over.
    [
      'after the erase',
      () => play(ok.slice(0, ok.findIndex(waits('Code', 'erase')) + 2)),
      'Selecting Code',
      'bootloader',
    ],
    ['writing Code', () => before(isStep('Code', 'done')), 'Writing Code', 'bootloader'],
    ['between regions', () => before(isStep('Const', 'active')), 'Asking the chip again', 'bootloader'],
    [
      'finishing',
      () => before(isStep('finish', 'done')),
      'Finishing: the chip restarts into its new firmware',
      'rebooting',
    ],
  ])('%s', (_name, make, text, unit) => {
    const run = make();
    expect(phaseText(run)).toBe(text);
    expect(unitState(run)).toBe(unit);
  });

  it('calls a region of a dry run a rehearsal while it runs', () => {
    const run = play([
      step('check', 'done'),
      step('Code', 'active'),
      {
        type: 'progress',
        at: 0,
        ev: { label: 'Code', chunk_index: 1, total_chunks: 2, bytes_done: 4096, bytes_total: 8192 },
      },
    ]);
    expect(phaseText(run, true)).toBe('Rehearsing Code');
    expect(phaseText(run, false)).toBe('Writing Code');
  });

  it('shows a dual-bank wait and clears a wait when its step moves on', () => {
    const waiting = play([
      step('FlashBoot', 'active'),
      step('FlashBoot', 'active', null, { what: 'dual-bank', ms: 4000 }),
    ]);
    expect(phaseText(waiting)).toBe('Waiting for the dual-bank window (4000 ms)');
    expect(play([step('FlashBoot', 'done')], waiting).waiting).toBeNull();
    // A wait on one step survives another step's event.
    expect(play([step('Code', 'skipped')], waiting).waiting).toEqual({
      what: 'dual-bank',
      ms: 4000,
      step: 'FlashBoot',
    });
  });

  it('puts an answer the feed did not place on the running step', () => {
    // e.g. a failure of the call itself: the step that was running fails with it.
    const run = play([
      step('check', 'done'),
      step('reset', 'active'),
      { type: 'error', error: 'luồng nạp lỗi: boom', at: 5 },
    ]);
    expect(states(run)).toBe('+!.......');
    expect(run.details.reset).toBe('luồng nạp lỗi: boom');
    // With nothing running, no step is blamed.
    expect(states(play([{ type: 'error', error: 'Another flash is already running', at: 1 }]))).toBe('.........');
  });

  it('lets the feed settle a step after the answer came, but not the progress', () => {
    const run = play([
      step('Code', 'active'),
      { type: 'report', report: report(), at: 9 },
      step('Code', 'done'),
      {
        type: 'progress',
        at: 10,
        ev: { label: 'Code', chunk_index: 0, total_chunks: 1, bytes_done: 1, bytes_total: 1 },
      },
    ]);
    expect(run.steps.Code).toBe('done');
    expect(run.regions).toEqual({});
    expect(run.endedAfter).toBe(9);
  });

  it('ignores steps it does not know', () => {
    const run = play([
      { type: 'step', at: 0, ev: { step: 'defrost' as StepId, state: 'active', detail: null, wait: null } },
    ]);
    expect(states(run)).toBe('.........');
  });
});

describe('a back end that sends no step feed', () => {
  const local = (state: StepEvent['state'], detail: string | null = null): FlashEvent => ({
    type: 'step',
    ev: { step: 'check', state, detail, wait: null },
    at: 0,
    local: true,
  });

  it('does not claim where the controller is, nor blame a step', () => {
    const run = play([
      local('active'),
      local('done'),
      { type: 'log', at: 1, ev: { level: 'info', msg: 'ACK 0x55 — chờ Unnamed Device 0000:2244…' } },
      { type: 'error', at: 2, error: 'Upload cancelled' },
    ]);
    expect(unitState(run)).toBe('unknown');
    expect(failedStep(run)).toBeNull();
  });

  it('still knows the page’s own refusal left the controller alone', () => {
    const run = play([
      local('active'),
      local('failed', 'The file changed since you inspected it — inspect it again'),
      { type: 'error', at: 1, error: 'The file changed since you inspected it — inspect it again' },
    ]);
    expect(unitState(run)).toBe('application');
    expect(failedStep(run)).toBe('check');
  });
});
