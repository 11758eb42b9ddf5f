// Station event streams in the back end's shape, built from the recorded flash
// of one unit (tests/fixtures/flash-ok.jsonl), for the page's tests until the
// station's own recordings exist. Usage: node make-streams.mjs (writes here).
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const flash = readFileSync(join(here, '../../../../../tests/fixtures/flash-ok.jsonl'), 'utf8')
  .split('\n')
  .filter(Boolean)
  .map((l) => JSON.parse(l))
  .filter((l) => l.event);

const LIFE = { check: 'waiting', reset: 'resetting', wait: 'resetting', finish: 'restarting' };
const FILE = { file: 'kd-2.4.1.mva', size: 5404, crc: 4660, sha256: 'ab'.repeat(32), version: '2.4.1', chip: 'MT166' };

function record(port, before, after, outcome, error = null, kind = null, hint = null, ended = 'application') {
  return {
    time: '2026-12-14T21:00:00Z',
    station: 'bench-3',
    tool_version: '1.2.5',
    operator: 'An',
    work_order: 'WO-77',
    port,
    serial_before: before,
    serial_after: after,
    ...FILE,
    options: { dry_run: false, allow_flashboot: false, ignore_flags: false },
    duration_ms: 10000,
    outcome,
    kind,
    error,
    hint,
    ended,
  };
}

/** One unit's life as batches of "station-unit" events; `failAt` stops it there with `error`. */
function life(port, serial, { failAt = null, error = null } = {}) {
  const out = [];
  let batch = null;
  let life = 'waiting';
  const flush = () => {
    if (batch) out.push({ event: 'station-unit', payload: batch });
    batch = null;
  };
  const add = () =>
    (batch ??= {
      unit: { port, serial: life === 'waiting' ? serial : null },
      state: life,
      steps: [],
      progress: null,
      flags: null,
      log: [],
    });
  for (const l of flash) {
    const p = l.payload;
    if (l.event === 'flash-step') {
      const next = LIFE[p.step] ?? 'flashing';
      if (next !== life) {
        flush();
        life = next;
      }
      if (failAt && p.step === failAt && p.state === 'active') {
        add().steps.push({ ...p, state: 'failed', detail: error });
        flush();
        life = 'failed';
        add();
        flush();
        return out;
      }
      add().steps.push(p);
    } else if (l.event === 'flash-progress') add().progress = p;
    else if (l.event === 'upload-flags') add().flags = p;
    else add().log.push(p);
    if (add().steps.length + add().log.length >= 4) flush();
  }
  flush();
  life = 'done';
  add().unit.serial = serial;
  flush();
  return out;
}

/** Interleaves the units' events round robin, each unit's end followed by its "station-done" and counts. */
function interleave(units, counts, auto) {
  const out = [];
  const queues = units.map((u) => [...u.events]);
  while (queues.some((q) => q.length)) {
    queues.forEach((q, i) => {
      if (!q.length) return;
      out.push(q.shift());
      if (q.length) return;
      const u = units[i];
      out.push({
        event: 'station-done',
        payload: { unit: { port: u.port, serial: u.serial }, record: u.record, error: u.error },
      });
      if (u.record.outcome === 'passed') counts.passed++;
      else counts.failed++;
      counts.total++;
      out.push({ event: 'station-run', payload: { running: true, auto, ...counts, reason: null } });
    });
  }
  return out;
}

const unit = (port, serial, fail = null) => {
  if (!fail)
    return { port, serial, events: life(port, serial), record: record(port, serial, serial, 'passed'), error: null };
  const { step, message, kind, hint } = fail;
  return {
    port,
    serial,
    events: life(port, serial, { failAt: step, error: message }),
    record: record(port, serial, null, 'failed', message, kind, hint, 'bootloader'),
    error: { kind, message },
  };
};

const write = (name, lines) => writeFileSync(join(here, name), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
const runEvent = (running, auto, c, reason = null) => ({
  event: 'station-run',
  payload: { running, auto, ...c, reason },
});

{
  const counts = { passed: 0, failed: 0, total: 0 };
  const bad = {
    step: 'Code',
    message: 'Chunk 3 bad ACK: 0x00',
    kind: 'Protocol',
    hint: 'Unplug the unit, plug it in again and flash it once more.',
  };
  const units = Array.from({ length: 8 }, (_, i) => unit(`1-${i + 1}`, `KL-00000${i + 1}`, i === 4 ? bad : null));
  write('station-8-one-fails.jsonl', [
    runEvent(true, false, counts),
    ...interleave(units, counts, false),
    runEvent(false, false, counts, 'finished'),
  ]);
}
{
  // Two units attached at start; a third arrives; the first is unplugged and plugged in again.
  const counts = { passed: 0, failed: 0, total: 0 };
  const first = interleave([unit('1-1', 'KL-000001'), unit('1-2', 'KL-000002')], counts, true);
  const arrived = interleave([unit('1-3', 'KL-000003'), unit('1-1', 'KL-000001')], counts, true);
  write('station-auto-arrivals.jsonl', [
    runEvent(true, true, counts),
    ...first,
    ...arrived,
    runEvent(false, true, counts, 'stopped'),
  ]);
}
{
  // The log cannot take the second unit's line: the run stops and says why.
  const counts = { passed: 0, failed: 0, total: 0 };
  const lines = interleave([unit('1-1', 'KL-000001'), unit('1-2', 'KL-000002')], counts, false);
  const why = 'cannot write /home/technician/production-log.jsonl: No space left on device';
  write('station-log-fails.jsonl', [
    runEvent(true, false, { passed: 0, failed: 0, total: 0 }),
    ...lines,
    runEvent(false, false, counts, why),
  ]);
}
