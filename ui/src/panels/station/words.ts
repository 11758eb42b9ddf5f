// A unit's row in the technician's words: what it is doing, how far it is, and
// how it ended, with the back end's text explained and its exact text kept.

import { explain } from '../../lib/messages';
import type { Lang } from '../../lib/i18n';
import { REGION_STEPS, stepTitle } from '../flash/phase';
import { expectedRegions, overallProgress } from '../flash/progress';
import type { Pinned } from './pin';
import type { UnitRow } from './rows';
import type { StationTexts } from './texts';

const LIFE_KEY = {
  waiting: 'lifeWaiting',
  busy: 'lifeBusy',
  resetting: 'lifeResetting',
  flashing: 'lifeFlashing',
  restarting: 'lifeRestarting',
  done: 'lifeDone',
  failed: 'lifeFailed',
  cancelled: 'lifeCancelled',
} as const;

const OUTCOME_KEY = {
  passed: 'outcomePassed',
  failed: 'outcomeFailed',
  cancelled: 'outcomeCancelled',
  rehearsed: 'outcomeRehearsed',
} as const;

export function stageWords(row: UnitRow, t: StationTexts): string {
  if (row.outcome !== null || row.life === 'busy') return t[LIFE_KEY[row.life]];
  switch (row.stage) {
    case 'check':
      return t.checking;
    case 'reset':
    case 'wait':
      return t.lifeResetting;
    case 'answer':
      return t.asking;
    case 'finish':
      return t.lifeRestarting;
    case null:
      return t[LIFE_KEY[row.life]];
    default:
      return REGION_STEPS.includes(row.stage) ? t.writing(row.stage) : t[LIFE_KEY[row.life]];
  }
}

/** The share written, 0 to 1; the expected regions come from the pinned file when the page knows it. */
export function rowFraction(row: UnitRow, pinned: Pinned | null): number {
  if (row.outcome === 'passed') return 1;
  const expected = pinned ? expectedRegions(pinned.info, pinned.options, row.flags) : [];
  return overallProgress(expected, row.regions).fraction;
}

export interface OutcomeWords {
  /** "Passed", "Failed at Code", …; null while the unit runs. */
  head: string | null;
  kind: 'ok' | 'bad' | 'neutral' | null;
  /** What went wrong, in plain words. */
  text: string | null;
  /** The next step. */
  action: string | null;
  /** The back end's own text. */
  raw: string | null;
}

export function outcomeWords(row: UnitRow, t: StationTexts, lang: Lang = 'en'): OutcomeWords {
  const none: OutcomeWords = { head: null, kind: null, text: null, action: null, raw: null };
  if (row.outcome === null) {
    return row.life === 'failed' || row.life === 'cancelled' ? { ...none, head: t[LIFE_KEY[row.life]] } : none;
  }
  if (row.outcome === 'passed') return { ...none, head: t.outcomePassed, kind: 'ok' };
  if (row.outcome === 'rehearsed') return { ...none, head: t.outcomeRehearsed, kind: 'neutral' };
  const head =
    row.outcome === 'failed' && row.failedAt ? t.failedAt(stepTitle(row.failedAt, lang)) : t[OUTCOME_KEY[row.outcome]];
  const raw = row.error?.message ?? null;
  if (!raw) return { ...none, head, kind: row.outcome === 'cancelled' ? 'neutral' : 'bad', action: row.hint };
  const e = explain(raw, lang);
  return {
    head,
    kind: row.outcome === 'cancelled' ? 'neutral' : 'bad',
    text: e.known ? e.text : raw,
    action: e.action || row.hint,
    raw,
  };
}

/** The typed word matches whatever the keyboard does with case and Vietnamese marks. */
export function sameWord(typed: string, word: string): boolean {
  const plain = (s: string) =>
    s
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .replace(/đ/gi, 'd')
      .replace(/\s+/g, ' ')
      .trim()
      .toLowerCase();
  return plain(typed) !== '' && plain(typed) === plain(word);
}

/** Why a run ended: the engine's own words for a normal end, or a failure's text (a log that cannot be written). */
export function reasonWords(reason: string | null, t: StationTexts): { note: string } | { error: string } | null {
  switch (reason) {
    case null:
      return null;
    case 'finished':
      return { note: t.endFinished };
    case 'stopped':
      return { note: t.endStopped };
    case 'cancelled':
      return { note: t.endCancelled };
    case 'count':
      return { note: t.endCount };
    default:
      return { error: reason };
  }
}
