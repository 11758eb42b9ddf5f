// Replays a recorded event stream of a flash (tests/fixtures/*.jsonl: one
// {"event", "payload"} object a line, then {"answer"} or {"error"}) through the
// reducer. Used by the tests only.

import type { Flags, FlashReport, LogEvent, ProgressEvent } from '../../types';
import { newRun, reduce, type FlashEvent, type FlashRun, type StepEvent } from './phase';

// The station's streams are a station's, not one flash's.
const files = import.meta.glob(['../../../../tests/fixtures/*.jsonl', '!../../../../tests/fixtures/station-*.jsonl'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

export function fixtureNames(): string[] {
  return Object.keys(files).map((p) => p.replace(/^.*\//, ''));
}

export function fixture(name: string): unknown[] {
  const key = Object.keys(files).find((p) => p.endsWith('/' + name));
  if (!key) throw new Error(`no fixture ${name}`);
  return files[key]
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
}

/** Each line as the page's event; the line number serves as its time in ms. */
export function toEvents(lines: unknown[]): FlashEvent[] {
  return lines.map((raw, at) => {
    const l = raw as { event?: string; payload?: unknown; answer?: FlashReport; error?: string };
    if ('answer' in l) return { type: 'report', report: l.answer!, at };
    if ('error' in l) return { type: 'error', error: l.error!, at };
    switch (l.event) {
      case 'flash-step':
        return { type: 'step', ev: l.payload as StepEvent, at };
      case 'flash-log':
        return { type: 'log', ev: l.payload as LogEvent, at };
      case 'flash-progress':
        return { type: 'progress', ev: l.payload as ProgressEvent, at };
      case 'upload-flags':
        return { type: 'flags', flags: l.payload as Flags };
      default:
        throw new Error(`unknown event ${String(l.event)}`);
    }
  });
}

export function replay(name: string, upTo?: (e: FlashEvent) => boolean): FlashRun {
  let run = newRun();
  for (const e of toEvents(fixture(name))) {
    if (upTo?.(e)) break;
    run = reduce(run, e);
  }
  return run;
}
