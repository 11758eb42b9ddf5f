import { describe, expect, it } from 'vitest';
import { flags, report } from './fixtures';
import { activeStep, newRun, phaseText, reduce, STEPS, type FlashEvent, type FlashRun, type StepState } from './phase';
import type { ProgressEvent } from './types';

const info = (msg: string): FlashEvent => ({ type: 'log', ev: { level: 'info', msg } });
const warn = (msg: string): FlashEvent => ({ type: 'log', ev: { level: 'warn', msg } });
const prog = (label: string, chunk_index: number, bytes_done: number, bytes_total: number): FlashEvent => ({
  type: 'progress',
  at: 0,
  ev: { label, chunk_index, total_chunks: Math.ceil(bytes_total / 4096), bytes_done, bytes_total } as ProgressEvent,
});

function play(events: FlashEvent[]): FlashRun {
  return events.reduce(reduce, newRun());
}
function states(run: FlashRun): string {
  const short: Record<StepState, string> = { pending: '.', active: '>', done: '+', skipped: '-', failed: '!' };
  return STEPS.map((s) => short[run.steps[s]]).join('');
}

// Step order: reset wait answer FlashBoot Code Const Config finish
const RESET = [info('ACK 0x55 — chờ Unnamed Device 0000:2244…')];
const BOOT = [info('Boot device: Unnamed Device 0000:2244 bus 1 addr 9')];
const BASIC = [info('thân BASIC 56 byte: 00 00'), info('-> cxxx     [63 78 78 78 00 00 00 00]'), info('BASIC_CMD: flags [55 55 55 00] Code=true Const=true Config=true FBoot=false'), { type: 'flags', flags: flags(true, true, true, false) } as FlashEvent];
const CODE = [info('-> codedata [63 6f 64 65]'), info('chờ xoá flash 6 ms'), info('Code: 8192 byte, 2 chunk; ghi chunk 1..1 trước, chunk 0 cuối'), prog('Code', 1, 4096, 8192), info('Code: ghi chunk 0 (cuối cùng)'), prog('Code', 0, 8192, 8192), info('Code: xong 2 chunk')];
const CONST = [info('-> cxxx     [63 78]'), info('Pre-Const BASIC_CMD: flags [55 55 55 00] Code=true Const=true Config=true FBoot=false'), info('-> constdat [63 6f]'), info('chờ xoá flash 3 ms'), prog('Const', 0, 4096, 4096), info('Const: xong 1 chunk')];
const CONFIG = [info('-> cxxx     [63 78]'), info('-> cnfgdat [63 6e]'), info('chờ xoá flash 3 ms'), prog('Config', 0, 100, 100), info('Config: xong 1 chunk')];
const FINISH = [info('-> upinfo   [75 70]'), info('Firmware upload complete - chip rebooting')];

describe('flash phase from events', () => {
  it.each([
    ['just started', [], '>.......', 'Restarting the controller into its bootloader'],
    ['reset acknowledged', RESET, '+>......', 'Waiting for the bootloader to appear (up to 9 s)'],
    ['no acknowledgement still waits', [warn('Không thấy ACK — vẫn chờ 0000:2244…')], '+>......', 'Waiting for the bootloader to appear (up to 9 s)'],
    ['already in its bootloader', [info('Chip đã ở Boot mode (0000:2244) — bỏ qua reset'), ...BOOT], '-->.....', 'Asking the chip which regions it needs'],
    ['the chip answered', [...RESET, ...BOOT, ...BASIC], '+++.....', 'Asking the chip again'],
    ['erasing Code', [...RESET, ...BOOT, ...BASIC, ...CODE.slice(0, 2)], '+++->...', 'Erasing Code (6 ms)'],
    ['writing Code', [...RESET, ...BOOT, ...BASIC, ...CODE.slice(0, 4)], '+++->...', 'Writing Code'],
    ['Code written, asking again', [...RESET, ...BOOT, ...BASIC, ...CODE, ...CONST.slice(0, 2)], '+++-+...', 'Asking the chip again'],
    ['Code not flagged, Const selected', [...RESET, ...BOOT, ...BASIC, ...CONST.slice(0, 3)], '+++-->..', 'Selecting Const'],
    ['finishing', [...RESET, ...BOOT, ...BASIC, ...CODE, ...CONST, ...CONFIG, FINISH[0]], '+++-+++>', 'Finishing: the chip restarts into its new firmware'],
    ['finished by the log', [...RESET, ...BOOT, ...BASIC, ...CODE, ...CONST, ...CONFIG, ...FINISH], '+++-++++', 'Wrapping up'],
    ['nothing to do', [...RESET, ...BOOT, ...BASIC.slice(0, 3), { type: 'flags', flags: flags(false, false, false, false) } as FlashEvent, warn('Device says nothing needs upgrade (all flags 0)')], '+++-----', 'Wrapping up'],
    ['dual-bank wait after FlashBoot', [...RESET, ...BOOT, ...BASIC, info('-> bootdat  [62 6f]'), prog('FlashBoot', 0, 500, 500), info('FlashBoot: xong 1 chunk'), info('chờ cửa sổ dual-bank 4000 ms')], '++++....', 'Waiting for the dual-bank window (4000 ms)'],
  ])('%s', (_name, events, want, text) => {
    const run = play(events as FlashEvent[]);
    expect(states(run)).toBe(want);
    expect(phaseText(run)).toBe(text);
  });

  it('keeps the last progress of each region and the log in order', () => {
    const run = play([...RESET, ...BOOT, ...BASIC, ...CODE]);
    expect(run.regions.Code).toMatchObject({ chunk_index: 0, bytes_done: 8192, bytes_total: 8192 });
    expect(run.log.map((l) => l.msg)[0]).toBe('ACK 0x55 — chờ Unnamed Device 0000:2244…');
    expect(run.log).toHaveLength(RESET.length + BOOT.length + BASIC.length - 1 + CODE.length - 2);
    expect(run.flags).toEqual(flags(true, true, true, false));
  });

  it('settles every step from the report', () => {
    const run = play([...RESET, ...BOOT, ...BASIC, ...CODE, { type: 'report', report: report({ wrote_const: false, skipped: ['Const (cờ tắt)'] }) }]);
    expect(states(run)).toBe('+++-+-++');
    expect(phaseText(run)).toBe('Finished');
    expect(activeStep(run)).toBeNull();
  });

  it('marks the nothing-to-do report as skipping the finish', () => {
    const r = report({ wrote_code: false, wrote_const: false, wrote_config: false, skipped: ['tất cả (4 cờ đều 0)'] });
    expect(states(play([...RESET, ...BOOT, ...BASIC, { type: 'report', report: r }]))).toBe('+++-----');
  });

  it.each([
    ['Upload cancelled', true, 'Cancelled', '+++->...'.replace('>', '!')],
    ['Chunk 3 bad ACK: 0x00', false, 'Failed', '+++-!...'],
  ])('fails the running step on %j', (error, cancelled, text, want) => {
    const run = play([...RESET, ...BOOT, ...BASIC, ...CODE.slice(0, 4), { type: 'error', error }]);
    expect(run.outcome).toEqual({ kind: 'error', error, cancelled });
    expect(states(run)).toBe(want);
    expect(phaseText(run)).toBe(text);
  });

  it('fails the reset step when the controller cannot be opened', () => {
    const error = 'không tìm thấy thiết bị tại bus 1 address 4';
    expect(states(play([{ type: 'error', error }]))).toBe('!.......');
  });

  it('after the end keeps late log lines but no longer moves the steps', () => {
    const done = play([...RESET, { type: 'error', error: 'Timeout: không thấy bootloader 0000:2244 sau khi reset.' }]);
    const late = play([...RESET, { type: 'error', error: 'x' }, ...BOOT, prog('Code', 0, 1, 1)]);
    expect(states(late)).toBe(states(done));
    expect(late.log).toHaveLength(2);
  });
});
