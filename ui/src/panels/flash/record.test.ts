import { describe, expect, it } from 'vitest';
import { report } from '../../lib/fixtures';
import type { FlashReport } from '../../types';
import { newRun, reduce, type FlashEvent, type StepId } from './phase';
import {
  DRY_RUN_TITLE,
  IN_BOOTLOADER,
  jobView,
  mainAction,
  recordFields,
  recordFileName,
  recordText,
  stepWord,
  verdict,
  type FlashJob,
  type RecordField,
  unitLine,
} from './record';
import { backFromReport } from '../devices/target';
import { fixture, replay, toEvents } from './replay';

function job(over: Partial<FlashJob> = {}): FlashJob {
  return {
    unit: {
      name: 'Klemora DSP Controller',
      serial: 'KD-20417',
      vendor_id: 0x8888,
      product_id: 1,
      bus: 1,
      address: 4,
      bootloader: false,
    },
    file: {
      origin: 'https://fw.example/klemora-2.4.1.mva',
      path: '/tmp/cloud_firmware.mva',
      size: 12672,
      crc: 0x1234,
      crcOk: true,
      chip: 'MT166',
      version: '2.4.1',
    },
    options: { dry_run: false, allow_flashboot: false, ignore_flags: false },
    started: new Date(2025, 2, 4, 9, 5, 7),
    back: null,
    ...over,
  };
}
const field = (fields: RecordField[], k: string) => fields.find(([n]) => n === k)?.[1];

describe('outcome of a recorded flash', () => {
  it.each([
    ['flash-ok.jsonl', {}, 'ok', 'Flash complete', 'restarting into its new firmware'],
    ['flash-from-bootloader.jsonl', {}, 'ok', 'Flash complete', 'restarting into its new firmware'],
    [
      'flash-dry-run.jsonl',
      { options: { dry_run: true, allow_flashboot: false, ignore_flags: false } },
      'amber',
      DRY_RUN_TITLE,
      IN_BOOTLOADER,
    ],
    ['flash-crc-refused.jsonl', {}, 'bad', 'Flash failed at “Check file”', 'The firmware file is damaged'],
    [
      'flash-expect-mismatch.jsonl',
      {},
      'bad',
      'Flash failed at “Check file”',
      'The file changed after you inspected it',
    ],
    ['flash-cancelled.jsonl', {}, 'cancel', 'Flash cancelled', 'the controller waits in its bootloader'],
  ])('%s', (name, over, tone, title, lead) => {
    const v = verdict(replay(name), job(over as Partial<FlashJob>))!;
    expect(v.tone).toBe(tone);
    expect(v.title).toBe(title);
    expect(v.lead).toContain(lead);
  });

  it('takes a dry run from the feed even when the options were lost', () => {
    expect(verdict(replay('flash-dry-run.jsonl'), job())!.title).toBe(DRY_RUN_TITLE);
  });

  it('says where the controller is after a refused file: untouched', () => {
    const fields = recordFields(replay('flash-crc-refused.jsonl'), job(), 0);
    expect(field(fields, 'Controller now')).toBe('The controller was not touched: it is still in application mode.');
    const boot = job({ unit: { ...job().unit, bootloader: true } });
    expect(field(recordFields(replay('flash-expect-mismatch.jsonl'), boot, 0), 'Controller now')).toBe(
      'The controller was not touched: it is still in its bootloader; flash it to bring it back.',
    );
  });

  it('names a restart that was not needed, and dry-run regions as would-write', () => {
    const boot = replay('flash-from-bootloader.jsonl');
    const j = job({ unit: { ...job().unit, serial: '', bootloader: true } });
    expect([stepWord(boot, j, 'reset'), stepWord(boot, j, 'wait'), stepWord(boot, j, 'Code')]).toEqual([
      'not needed',
      'not needed',
      'done',
    ]);
    const dry = replay('flash-dry-run.jsonl');
    expect(['answer', 'Code', 'finish', 'FlashBoot'].map((s) => stepWord(dry, job(), s as StepId))).toEqual([
      'done',
      'would write',
      'skipped',
      'skipped',
    ]);
    expect(stepWord(replay('flash-crc-refused.jsonl'), job(), 'reset')).toBe('not reached');
  });

  it('reports whether the controller came back, and where', () => {
    const run = replay('flash-ok.jsonl');
    const line = (back: FlashJob['back']) => field(recordFields(run, job({ back }), 0), 'Controller now');
    expect(line({ state: 'back', key: '1:10', afterMs: 2100, by: 'serial' })).toBe(
      'The controller is back in application mode at 1:10, 2.1 s after the flash.',
    );
    expect(line({ state: 'back', key: '1:11', afterMs: 900, by: 'id' })).toContain('found by VID:PID');
    expect(line({ state: 'missing', waitedMs: 20_000 })).toBe(
      'The controller did not show up in application mode within 20.0 s. Check it on the Devices panel.',
    );
  });

  it('says a unit the back end saw leave the bus is gone, not merely late', () => {
    const answer = fixture('flash-ok.jsonl').at(-1) as { answer: FlashReport };
    const gone = { mode: 'absent', bus: null, address: null, port: '1-1', serial: null } as const;
    const run = reduce(
      replay('flash-ok.jsonl', (e) => e.type === 'report'),
      { type: 'report', at: 70, report: { ...answer.answer, unit: gone } },
    );
    const missing = job({ back: { state: 'missing', waitedMs: 20_000 } });
    expect(field(recordFields(run, missing, 0), 'Controller now')).toBe(
      'The controller left the bus after the flash and has not come back. Check the cable; if it stays missing, unplug it and plug it back in.',
    );
    expect(unitLine(run, missing, 'vi')).toMatch(/^Bộ điều khiển đã rời khỏi bus sau khi nạp/);
  });

  it('calls a chip that wanted nothing amber, not complete', () => {
    let run = newRun();
    run = reduce(run, {
      type: 'report',
      at: 5,
      report: report({ wrote_code: false, wrote_const: false, wrote_config: false, skipped: ['tất cả (4 cờ đều 0)'] }),
    });
    expect(verdict(run, job())!.tone).toBe('amber');
  });
});

describe('the record as text', () => {
  it('is written in the page’s language, with the back end’s own texts and the numbers unchanged', () => {
    const run = replay('flash-cancelled.jsonl');
    const [en, vi] = (['en', 'vi'] as const).map((l) => recordText(run, job(), 0, l));
    expect(vi).toMatch(/^Bản ghi nạp firmware của Tonvale Suite\n/);
    expect(vi).toMatch(/^Kết quả: +Đã hủy lần nạp$/m);
    expect(vi).toContain('Nguyên văn từ back end: Upload cancelled');
    // Times, sizes, CRCs and the log read the same in both.
    const same = (t: string) =>
      t.match(/\+\d+\.\d{3}|\d{1,3}(,\d{3})+|0x[0-9A-F]{4}|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d|chờ xoá flash \d+ ms/g);
    expect(same(vi)).toEqual(same(en));
  });

  it('carries the header, the timed log and a failure with its raw text', () => {
    const text = recordText(replay('flash-cancelled.jsonl'), job(), 0);
    const [title, head, log, outcome] = text.split('\n\n');
    expect(title).toBe('Tonvale Suite flash record');
    expect(head).toContain('Serial:         KD-20417');
    expect(head).toContain('Version:        2.4.1');
    expect(head).toContain('Size:           12,672 bytes');
    expect(head).toContain('CRC:            0x1234 (matches the file’s own)');
    expect(head).toContain('Options:        none');
    expect(head).toMatch(/Started: +2025-03-04 09:05:07 UTC[+-]\d\d:\d\d/);
    // Duration from the start to the answer (the fixture's line number is its time in ms).
    expect(head).toContain('Duration:       0.0 s');
    expect(head).toContain('Controller now: The controller is waiting in its bootloader');
    expect(log.split('\n')[1]).toBe('   +0.003  info   ACK 0x55 — chờ Unnamed Device 0000:2244…');
    expect(log.split('\n').slice(-1)[0]).toMatch(/^ +\+0\.023 {2}error {2}Upload cancelled$/);
    expect(outcome).toContain('Flash cancelled');
    expect(outcome).toContain('Failed step: Code');
    expect(outcome).toContain('Back-end text: Upload cancelled');
    expect(outcome).toContain(
      "Steps: Check file done, Restart done, Bootloader done, Chip's answer done, FlashBoot skipped, Code failed, Const not reached",
    );
  });

  it('lists what a dry run would write and the skips in both languages', () => {
    const text = recordText(
      replay('flash-dry-run.jsonl'),
      job({ options: { dry_run: true, allow_flashboot: false, ignore_flags: false } }),
      0,
    );
    expect(text).toContain('Result:         Dry run finished — nothing was written.');
    expect(text).toContain('Options:        dry run');
    expect(text).toContain('Would write: Code, Const, Config');
    // A dry run reads no answer from the chip, so nothing it asked for can be named.
    expect(text).not.toContain('the chip asked');
    expect(text).toContain(
      'Skipped: FlashBoot: would be skipped, “Allow FlashBoot” is off [FlashBoot (allow_flashboot tắt)]',
    );
  });

  it('shows a missing serial and a file name without unsafe characters', () => {
    const j = job({ unit: { ...job().unit, serial: '' } });
    expect(recordText(replay('flash-ok.jsonl'), j, 0)).toContain(
      'Serial:         none (the unit reports no serial number)',
    );
    expect(recordFileName(job({ unit: { ...job().unit, serial: 'KD/20 417' } }))).toBe(
      'tonvale-flash-KD_20_417-2025-03-04_09-05-07.txt',
    );
  });
});

describe('the job’s own view of the unit', () => {
  it.each([
    ['flash-crc-refused.jsonl', {}, 'untouched, in application mode'],
    ['flash-cancelled.jsonl', {}, 'in bootloader at 1:2'],
    ['flash-from-bootloader.jsonl', { unit: { ...job().unit, bus: 1, address: 2, bootloader: true } }, 'rebooting…'],
    [
      'flash-ok.jsonl',
      { back: { state: 'back', key: '1:10', afterMs: 1, by: 'serial' } },
      'back in application mode at 1:10',
    ],
  ])('after %s', (name, over, want) => {
    expect(jobView(replay(name), job(over as Partial<FlashJob>))).toBe(want);
  });

  it('follows the unit while the flash runs', () => {
    const boot = job({ unit: { ...job().unit, address: 2, bootloader: true } });
    const events = toEvents(fixture('flash-from-bootloader.jsonl'));
    const at = (pred: (e: FlashEvent) => boolean) =>
      jobView(events.slice(0, events.findIndex(pred)).reduce(reduce, newRun()), boot);
    expect(at((e) => e.type === 'step' && e.ev.step === 'answer')).toBe('in bootloader at 1:2');
    expect(at((e) => e.type === 'step' && e.ev.step === 'Code' && e.ev.state === 'done')).toBe(
      'in bootloader at 1:2, writing Code',
    );
    const app = toEvents(fixture('flash-ok.jsonl'));
    const atApp = (pred: (e: FlashEvent) => boolean) =>
      jobView(app.slice(0, app.findIndex(pred)).reduce(reduce, newRun()), job());
    expect(atApp((e) => e.type === 'step' && e.ev.step === 'reset' && e.ev.state === 'done')).toBe('rebooting…');
    expect(atApp((e) => e.type === 'step' && e.ev.step === 'wait' && e.ev.state === 'done')).toBe(
      'rebooting… waiting for its bootloader',
    );
    expect(atApp((e) => e.type === 'step' && e.ev.step === 'finish' && e.ev.state === 'done')).toBe(
      'rebooting into its new firmware…',
    );
    // A bootloader address the feed gives with the wait is shown.
    const withKey = reduce(newRun(), {
      type: 'step',
      at: 0,
      ev: { step: 'wait', state: 'done', detail: '1:9', wait: null },
    });
    expect(jobView(withKey, job())).toBe('in bootloader at 1:9');
  });
});

describe('a flash cancelled while the page checked the file', () => {
  it('says the controller was not touched', () => {
    let run = newRun();
    run = reduce(run, {
      type: 'step',
      at: 0,
      ev: { step: 'check', state: 'failed', detail: 'Upload cancelled', wait: null },
    });
    run = reduce(run, { type: 'error', at: 1, error: 'Upload cancelled' });
    expect(verdict(run, job())).toMatchObject({
      tone: 'cancel',
      title: 'Flash cancelled',
      lead: 'The controller was not touched: it is still in application mode.',
    });
  });
});

describe("the outcome's main button", () => {
  it.each<[string, string, boolean, ReturnType<typeof mainAction>]>([
    [
      'a file changed under the page: inspect it again, never flash again',
      'flash-expect-mismatch.jsonl',
      false,
      'inspect',
    ],
    ['a finished flash', 'flash-ok.jsonl', false, 'flash-again'],
    ['a dry run', 'flash-dry-run.jsonl', true, 'flash-now'],
    ['a damaged file', 'flash-crc-refused.jsonl', false, 'flash-again'],
  ])('%s', (_n, stream, dry, want) => {
    const j = job({ options: { dry_run: dry, allow_flashboot: false, ignore_flags: false } });
    const run = replay(stream);
    expect(mainAction(verdict(run, j)!, dry)).toBe(want);
  });

  it("also after the page's own refusal", () => {
    let run = newRun();
    run = reduce(run, {
      type: 'step',
      ev: { step: 'check', state: 'active', detail: null, wait: null },
      at: 0,
      local: true,
    });
    run = reduce(run, { type: 'error', error: 'The file changed since you inspected it — inspect it again', at: 1 });
    expect(mainAction(verdict(run, job())!, false)).toBe('inspect');
  });
});

describe('a unit that is not back in its application', () => {
  it('is a failure at Finish, and the unit waits in its bootloader', () => {
    const run = replay('flash-nothing-asked.jsonl');
    const v = verdict(run, job())!;
    expect(v.tone).toBe('bad');
    expect(v.title).toBe('Flash failed at “Finish”');
    expect(v.lead).toContain('did not come back running its application');
    expect(field(recordFields(run, job(), 0), 'Controller now')).toBe(IN_BOOTLOADER);
  });
});

describe('a unit flashed from its bootloader', () => {
  it('is followed by its port and its serial is read after the flash', () => {
    const run = replay('flash-from-bootloader.jsonl');
    const o = run.outcome!;
    if (o.kind !== 'report') throw new Error('expected a report');
    const back = backFromReport(o.report, 0);
    expect(back).toEqual({ state: 'back', key: '1:3', afterMs: 0, by: 'port' });
    const j = job({
      unit: { ...job().unit, serial: o.report.unit!.serial!, serialReadAfter: true, address: 2, bootloader: true },
      back,
    });
    const fields = recordFields(run, j, 0);
    expect(field(fields, 'Serial')).toBe('KL-000001, read after the flash');
    expect(field(fields, 'Controller now')).toBe(
      'The controller is back in application mode at 1:3, on the port it was flashed in.',
    );
  });
});

describe('a refused file', () => {
  it('states what was found at flash time beside what was confirmed', () => {
    expect(recordText(replay('flash-expect-mismatch.jsonl'), job(), 0)).toMatch(
      /Confirmed file: 12.672 bytes, CRC 0x1234, version 2\.4\.1; found at flash time: \d+.\d+ bytes, CRC 0x[0-9A-F]{4}, version 10 00 00 00\n/,
    );
    expect(recordText(replay('flash-crc-refused.jsonl'), job(), 0)).toContain('found at flash time: ');
  });
});
