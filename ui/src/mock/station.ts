// The station for the simulated bridge: replays the station's event streams
// (recorded from the real dispatcher where they exist), as a line would see them.
// A cancelled unit ends at once; Stop lets the units already seen finish.

import type { DoneEvent, RunEvent, UnitEvent } from '../panels/station/events';
import { stream, type StreamLine } from '../panels/station/streams';

const LINE_MS = 90;

export function stationCommands(
  emit: (event: string, payload: unknown) => void,
  fileBytes: (path: string) => Uint8Array,
  // The simulated commands read their arguments as loosely as the real command table accepts them.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
): Record<string, (a: Record<string, any>) => unknown> {
  let running = false;
  let auto = false;
  let counts = { passed: 0, failed: 0, total: 0 };
  let stopped = false;
  const last = new Map<string, UnitEvent>();
  const cancelled = new Set<string>();
  const seen = new Set<string>();

  const end = (port: string) => {
    const ev = last.get(port);
    if (!ev || ['done', 'failed', 'cancelled'].includes(ev.state)) return;
    cancelled.add(port);
    const unit = { port, serial: ev.unit.serial };
    const gone: UnitEvent = { unit, state: 'cancelled', steps: [], progress: null, flags: null, log: [] };
    last.set(port, gone);
    emit('station-unit', gone);
    counts = { ...counts, failed: counts.failed + 1, total: counts.total + 1 };
    const done: DoneEvent = {
      unit,
      record: { outcome: 'cancelled', kind: 'Cancelled', error: 'Upload cancelled', hint: null } as DoneEvent['record'],
      error: { kind: 'Cancelled', message: 'Upload cancelled' },
    };
    emit('station-done', done);
    emit('station-run', { running, auto, ...counts, reason: null });
  };

  async function play(lines: StreamLine[]) {
    for (const l of lines) {
      await new Promise((r) => setTimeout(r, LINE_MS));
      const p = l.payload as { unit?: { port: string } } & Partial<RunEvent>;
      const port = p?.unit?.port;
      if (port && cancelled.has(port)) continue;
      if (port && stopped && !seen.has(port)) continue;
      if (l.event === 'station-run') {
        // The counts are the page's to see as the simulation has them, cancels included.
        running = !!p.running && !(stopped && [...last.values()].every((u) => u.state === 'done'));
        emit('station-run', { running: p.running, auto, ...counts, reason: p.reason ?? null });
        continue;
      }
      if (port) seen.add(port);
      if (l.event === 'station-unit') last.set(port!, l.payload as UnitEvent);
      if (l.event === 'station-done') {
        const ok = (l.payload as DoneEvent).record.outcome === 'passed';
        counts = {
          passed: counts.passed + (ok ? 1 : 0),
          failed: counts.failed + (ok ? 0 : 1),
          total: counts.total + 1,
        };
      }
      emit(l.event!, l.payload);
    }
    running = false;
  }

  return {
    station_start: (a) => {
      if (running) throw 'A station is already running';
      running = true;
      stopped = false;
      auto = !!a.auto;
      counts = { passed: 0, failed: 0, total: 0 };
      last.clear();
      cancelled.clear();
      seen.clear();
      const name = /full/.test(String(a.log ?? ''))
        ? 'station-log-fails.jsonl'
        : auto
          ? 'station-auto-arrivals.jsonl'
          : 'station-8-one-fails.jsonl';
      const lines = stream(name);
      void play(lines);
      const first = new Map<string, { port: string; serial: string | null; inBootloader: boolean }>();
      for (const l of lines)
        if (l.event === 'station-unit') {
          const u = (l.payload as UnitEvent).unit;
          if (!first.has(u.port)) first.set(u.port, { ...u, inBootloader: false });
        }
      return { units: [...first.values()] };
    },
    station_stop: () => ((stopped = true), null),
    station_cancel: (a) => {
      if (a.port) end(String(a.port));
      else {
        stopped = true;
        [...last.keys()].forEach(end);
      }
      return null;
    },
    station_status: () => ({ running, auto, ...counts, units: [...last.values()] }),
    'fs:read_file': (a) => fileBytes(String(a.path)),
  };
}
