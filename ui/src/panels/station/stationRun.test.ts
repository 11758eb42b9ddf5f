import { describe, expect, it } from 'vitest';
import { eventHub } from '../../lib/eventHub';
import { mvaInfo } from '../../lib/fixtures';
import type { MvaInfo } from '../../types';
import type { Firmware } from '../firmware/source';
import { explain } from '../../lib/messages';
import { stepTitle } from '../flash/phase';
import type { DoneEvent, StartAnswer, StationStatus, UnitEvent } from './events';
import { expectOf } from './pin';
import { StationDriver } from './stationRun';
import { stream, type StreamLine } from './streams';
import { stationTexts } from './texts';
import { outcomeWords, reasonWords, rowFraction, sameWord, stageWords } from './words';

const t = stationTexts.of('en');
const OPTIONS = { dry_run: false, allow_flashboot: false, ignore_flags: false };

/** A back end whose station plays a stream, one line every 100 ms of a virtual clock. */
function station(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let now = 50_000;
  const hub = eventHub();
  const calls: [string, Record<string, unknown>][] = [];
  const bridge = {
    listen: hub.listen,
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push([command, args]);
      const answer = answers[command];
      if (!answer) throw `unexpected ${command}`;
      return answer(args) as T;
    },
  };
  const driver = new StationDriver(bridge, () => now);
  driver.attach();
  const play = (lines: StreamLine[], each?: () => void) => {
    for (const l of lines) {
      now += 100;
      if (l.event) hub.emit(l.event, l.payload);
      each?.();
    }
  };
  return { driver, calls, play, advance: (ms: number) => void (now += ms) };
}

const firmware = (over: Partial<Firmware> = {}, info: MvaInfo = mvaInfo()): Firmware => ({
  source: 'file',
  origin: '/fw/kd.mva',
  path: '/fw/kd.mva',
  info,
  error: null,
  version: '2.4.1',
  ...over,
});

const EIGHT = 'station-8-one-fails.jsonl';
const AUTO = 'station-auto-arrivals.jsonl';
/** Each unit's "station-done", in the order the stream gives them. */
const ends = (name: string) =>
  stream(name).flatMap((l) => (l.event === 'station-done' ? [l.payload as DoneEvent] : []));
/** The step a unit's events marked failed. */
const failedStep = (name: string, port: string) =>
  stream(name)
    .flatMap((l) =>
      l.event === 'station-unit' && (l.payload as UnitEvent).unit.port === port ? (l.payload as UnitEvent).steps : [],
    )
    .find((e) => e.state === 'failed')?.step;

describe('a run of eight units, one failing', () => {
  const run = () => {
    const s = station();
    s.play(stream(EIGHT));
    return s;
  };

  it('counts and one row per unit, every one ended', () => {
    const { driver } = run();
    const st = driver.current;
    expect([st.running, st.passed, st.failed, st.total]).toEqual([false, 7, 1, 8]);
    expect(st.rows.list.map((r) => r.port).sort()).toEqual(
      ends(EIGHT)
        .map((d) => d.unit.port)
        .sort(),
    );
    expect(st.rows.list.every((r) => r.outcome !== null && r.endedAt !== null)).toBe(true);
  });

  it('passed rows read their serial before and after, and are full', () => {
    const rows = run().driver.current.rows.list;
    for (const d of ends(EIGHT).filter((e) => e.record.outcome === 'passed')) {
      const row = rows.find((r) => r.port === d.unit.port)!;
      expect(row.serialAfter).toBeTruthy();
      expect([row.serialBefore, row.serialAfter]).toEqual([d.record.serial_before, d.record.serial_after]);
      expect(outcomeWords(row, t)).toMatchObject({ head: 'Passed', kind: 'ok' });
      expect(rowFraction(row, null)).toBe(1);
    }
  });

  it('the failing row says where, what in plain words, and what to do next', () => {
    const bad = ends(EIGHT).filter((d) => d.record.outcome === 'failed');
    expect(bad).toHaveLength(1);
    const row = run().driver.current.rows.list.find((r) => r.port === bad[0].unit.port)!;
    const step = failedStep(EIGHT, row.port)!;
    expect([row.outcome, row.failedAt]).toEqual(['failed', step]);
    const w = outcomeWords(row, t);
    const raw = bad[0].error!.message;
    expect(w.head).toBe(t.failedAt(stepTitle(step)));
    expect(w.raw).toBe(raw);
    // The back end's text is explained, with a next step.
    expect(explain(raw).known).toBe(true);
    expect([w.text, w.kind]).toEqual([explain(raw).text, 'bad']);
    expect(w.action).toBeTruthy();
  });

  it('mid-run a row shows its stage, a bar that only goes up, and a rate', () => {
    const s = station();
    // Events are throttled per unit, so one unit may skip a stage another shows.
    const passed = ends(EIGHT)
      .filter((d) => d.record.outcome === 'passed')
      .map((d) => d.unit.port);
    const seen = new Map<string, number[]>(passed.map((p) => [p, []]));
    const stages = new Set<string>();
    const afterTooSoon = new Set<string>();
    s.play(stream(EIGHT), () => {
      for (const row of s.driver.current.rows.list) {
        if (row.outcome || !seen.has(row.port)) continue;
        // Read after the flash: unknown until the unit's record says.
        if (row.serialAfter !== null) afterTooSoon.add(row.port);
        seen.get(row.port)!.push(rowFraction(row, null));
        stages.add(stageWords(row, t));
      }
    });
    for (const [port, fractions] of seen) {
      expect(fractions, port).toEqual([...fractions].sort((a, b) => a - b));
      expect(Math.max(...fractions), port).toBeGreaterThan(0.5);
    }
    expect(afterTooSoon).toEqual(new Set());
    expect(stages).toContain('Writing Code');
    expect(stages).toContain('Restarting into its bootloader');
    for (const port of passed)
      expect(s.driver.current.rows.list.find((r) => r.port === port)!.rate, port).toBeGreaterThan(0);
  });

  it('units per hour come from the page clock since the run began, and freeze when it stops', () => {
    const s = run();
    const lines = stream(EIGHT).length;
    // The first line started the run; the last one stopped it, 100 ms apart each.
    const uph = (8 * 3_600_000) / ((lines - 1) * 100);
    expect(s.driver.unitsPerHour()).toBeCloseTo(uph);
    s.advance(60_000);
    expect(s.driver.unitsPerHour()).toBeCloseTo(uph);
  });
});

describe('an auto run with arrivals', () => {
  it('a row appears for each arrival, and a unit plugged in again gets a new row', () => {
    const s = station();
    const counts: number[] = [];
    s.play(stream(AUTO), () => counts.push(s.driver.current.rows.list.length));
    const rows = s.driver.current.rows.list;
    const ended = ends(AUTO);
    expect(rows).toHaveLength(ended.length);
    // Rows come one at a time as units show up, not all at the start.
    expect(new Set(counts)).toEqual(new Set(Array.from({ length: ended.length + 1 }, (_, i) => i)));
    const ports = rows.map((r) => r.port);
    const again = ports.find((p, i) => ports.indexOf(p) !== i);
    expect(again).toBeDefined();
    const twice = rows.filter((r) => r.port === again);
    expect(twice[0].id).not.toBe(twice[1].id);
    expect(twice.every((r) => r.outcome === 'passed')).toBe(true);
    expect([s.driver.current.auto, s.driver.current.total]).toEqual([true, ended.length]);
  });

  it('a state event trailing the end of a unit adds no row', () => {
    const s = station();
    const lines = stream(AUTO);
    const at = lines.findIndex((l) => l.event === 'station-done');
    s.play(lines.slice(0, at + 1));
    const before = s.driver.current.rows.list.length;
    const late: UnitEvent = {
      unit: (lines[at].payload as DoneEvent).unit,
      state: 'done',
      steps: [],
      progress: null,
      flags: null,
      log: [],
    };
    s.play([{ event: 'station-unit', payload: late }]);
    expect(s.driver.current.rows.list.length).toBe(before);
  });
});

describe('cancelling', () => {
  const running = () => {
    const s = station({ station_cancel: () => null });
    s.play(stream('station-8-one-fails.jsonl').slice(0, 20));
    return s;
  };

  it.each([
    ['one unit', '1-3'],
    ['every unit', null],
  ])('%s only after the confirmation', async (_, port) => {
    const s = running();
    s.driver.askCancel(port);
    expect(s.driver.current.confirm).toEqual({ port });
    expect(s.calls).toEqual([]);
    s.driver.dismissCancel();
    await s.driver.confirmCancel();
    expect(s.calls).toEqual([]);
    s.driver.askCancel(port);
    await s.driver.confirmCancel();
    expect(s.calls).toEqual([['station_cancel', { port }]]);
    expect(s.driver.current.confirm).toBeNull();
  });

  it('asks nothing when no unit runs', () => {
    const s = station();
    s.driver.askCancel(null);
    expect(s.driver.current.confirm).toBeNull();
  });
});

describe('why a run ended', () => {
  it('a log that cannot be written stops the run and is shown as a failure', () => {
    const s = station();
    s.play(stream('station-log-fails.jsonl'));
    const st = s.driver.current;
    const why = 'cannot write /home/technician/production-log.jsonl: No space left on device';
    expect([st.running, st.reason]).toEqual([false, why]);
    expect(reasonWords(st.reason, t)).toEqual({ error: why });
  });

  it.each([
    ['finished', t.endFinished],
    ['stopped', t.endStopped],
    ['cancelled', t.endCancelled],
    ['count', t.endCount],
  ])('the end "%s" is a plain note, not a failure', (reason, note) => {
    expect(reasonWords(reason, t)).toEqual({ note });
  });

  it("a new run forgets the last one's reason", async () => {
    const s = station({ station_start: () => ({ units: [] }) });
    s.play(stream('station-log-fails.jsonl'));
    await s.driver.pin(firmware({ source: 'url' }), OPTIONS);
    await s.driver.start(false);
    expect([s.driver.current.reason, s.driver.current.running]).toEqual([null, true]);
  });
});

describe('catching up after a reload', () => {
  // The status a back end would give halfway through the eight-unit run.
  const halfway = (): StationStatus => {
    const lines = stream('station-8-one-fails.jsonl');
    const mid = lines.slice(0, Math.floor(lines.length / 2));
    const last = new Map<string, UnitEvent>();
    let run = { passed: 0, failed: 0, total: 0 };
    for (const l of mid) {
      if (l.event === 'station-unit') last.set((l.payload as UnitEvent).unit.port, l.payload as UnitEvent);
      if (l.event === 'station-run') run = l.payload as typeof run;
    }
    return {
      running: true,
      auto: false,
      passed: run.passed,
      failed: run.failed,
      total: run.total,
      units: [...last.values()],
    };
  };

  it('rows, counts and the rest of the run follow on', async () => {
    const status = halfway();
    const s = station({ station_status: () => status });
    await s.driver.catchUp();
    const st = s.driver.current;
    expect(st.running).toBe(true);
    expect(st.rows.list.map((r) => r.port).sort()).toEqual(status.units.map((u) => u.unit.port).sort());
    expect([st.passed, st.total]).toEqual([status.passed, status.total]);
    // Units per hour count only what ended after the page came back.
    expect(s.driver.unitsPerHour()).toBeNull();
    const lines = stream('station-8-one-fails.jsonl');
    s.play(lines.slice(Math.floor(lines.length / 2)));
    expect(s.driver.current.rows.list).toHaveLength(8);
    expect(s.driver.current.total).toBe(8);
  });

  it('an idle or older back end leaves the panel empty', async () => {
    for (const answer of [
      () => ({ running: false, auto: false, passed: 0, failed: 0, total: 0, units: [] }),
      undefined,
    ]) {
      const s = station(answer ? { station_status: answer } : {});
      await s.driver.catchUp();
      expect([s.driver.current.running, s.driver.current.rows.list.length]).toEqual([false, 0]);
    }
  });
});

describe('pinning and starting', () => {
  // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
  const ABC = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad';
  const abcInfo = () => {
    const info = mvaInfo();
    info.mva.total_size = 3;
    return info;
  };
  const abc = () => new TextEncoder().encode('abc');

  it.each([
    ['a picked file, read through the file plugin', firmware({}, abcInfo()), ABC, 1],
    ['a dropped file, from its own bytes', firmware({ source: 'drop', bytes: abc() }, abcInfo()), ABC, 0],
    ['a download, which the page cannot read', firmware({ source: 'url' }, abcInfo()), null, 0],
  ])('%s', async (_, fw, sha, reads) => {
    const s = station({ 'fs:read_file': () => abc() });
    await s.driver.pin(fw, { ...OPTIONS, allow_flashboot: true });
    expect(s.driver.current.pinned).toMatchObject({ size: 3, crc: 0x1234, chip: 'MT166', sha256: sha });
    expect(s.calls.filter(([c]) => c === 'fs:read_file')).toHaveLength(reads);
    // An unknown SHA-256 is left out of what the back end checks, never sent as null.
    expect('sha256' in expectOf(s.driver.current.pinned!)).toBe(sha !== null);
  });

  it.each([
    ['nothing loaded', null, 'no-file'],
    ['a damaged file', firmware({}, { ...mvaInfo(), mva: { ...mvaInfo().mva, crc_ok: false } }), 'crc'],
    ['a file rewritten since it was read', firmware({}, mvaInfo()), 'changed'],
  ])('refuses %s', async (_, fw, why) => {
    const s = station({ 'fs:read_file': () => abc() });
    await s.driver.pin(fw, OPTIONS);
    expect([s.driver.current.pinned, s.driver.current.pinError]).toEqual([null, why]);
  });

  it('starts with the pinned file, its expectations, the log and the optional fields', async () => {
    const s = station({
      'fs:read_file': () => abc(),
      'dialog:save': () => '/home/t/line-3.jsonl',
      station_start: () => ({ units: [] }),
    });
    await s.driver.pin(firmware({}, abcInfo()), { ...OPTIONS, ignore_flags: true });
    await s.driver.pickLog('log');
    s.driver.setSettings({ operator: '  An ', workOrder: ' ' });
    await s.driver.start(true);
    const [, args] = s.calls.find(([c]) => c === 'station_start')!;
    expect(args).toEqual({
      path: '/fw/kd.mva',
      options: { dry_run: false, allow_flashboot: false, ignore_flags: true },
      expect: { size: 3, crc: 0x1234, chip: 'MT166', sha256: ABC },
      auto: true,
      ports: null,
      log: '/home/t/line-3.jsonl',
      operator: 'An',
      workOrder: null,
    });
    expect(s.driver.current.running).toBe(true);
  });

  it('rows follow the ports of the start answer, whichever unit spoke first', async () => {
    const lines = stream(EIGHT);
    const at = lines.findIndex((l) => l.answer !== undefined);
    const answer = lines[at].answer as StartAnswer;
    let answered!: (a: StartAnswer) => void;
    const s = station({
      'fs:read_file': () => abc(),
      station_start: () => new Promise<StartAnswer>((ok) => (answered = ok)),
    });
    await s.driver.pin(firmware({}, abcInfo()), OPTIONS);
    const started = s.driver.start(false);
    s.play(lines.slice(0, at));
    const spoke = s.driver.current.rows.list.map((r) => r.port);
    answered(answer);
    await started;
    const ports = answer.units.map((u) => u.port);
    // The recording's units spoke out of port order: otherwise this case shows nothing.
    expect(spoke).not.toEqual(ports.slice(0, spoke.length));
    expect(s.driver.current.rows.list.map((r) => r.port)).toEqual(ports);
    expect(s.driver.current.rows.list.map((r) => r.serialBefore)).toEqual(answer.units.map((u) => u.serial));
    s.play(lines.slice(at + 1));
    expect(s.driver.current.rows.list.map((r) => r.port)).toEqual(ports);
    expect(s.driver.current.rows.list.every((r) => r.outcome !== null)).toBe(true);
  });

  it('a refused start shows the back end text and runs nothing; the pin holds while running', async () => {
    const busy = 'A station is already running';
    const s = station({ 'fs:read_file': () => abc(), station_start: () => Promise.reject(busy) });
    await s.driver.pin(firmware({}, abcInfo()), OPTIONS);
    await s.driver.start(false);
    expect([s.driver.current.running, s.driver.current.error]).toEqual([false, busy]);
    s.play(stream('station-8-one-fails.jsonl').slice(0, 3));
    s.driver.unpin();
    expect(s.driver.current.pinned).not.toBeNull();
  });
});

describe('the word that unlocks the station', () => {
  it.each([
    ['unlock', 'unlock', true],
    ['  UNLOCK ', 'unlock', true],
    ['mở khóa', 'mở khóa', true],
    ['mo khoa', 'mở khóa', true],
    ['MỞ   KHOÁ', 'mở khóa', true],
    ['', 'unlock', false],
    ['\n', 'unlock', false],
    ['unloc', 'unlock', false],
    ['unlock', 'mở khóa', false],
  ])('%j against %j: %s', (typed, word, ok) => {
    expect(sameWord(typed, word)).toBe(ok);
  });
});
