// The back end's messages (often Vietnamese, always terse) in plain words with
// the next thing to do, in the page's language. The raw text always travels along:
// it is what goes into the log, the record and a bug report. The table itself is
// explanations.json, shared with tonvale-cli, which prints the same English in a terminal.
import table from './explanations.json';
import type { Lang } from './i18n';

export interface Explained {
  /** Which kind of message this is; 'unknown' when no entry matched. */
  family: string;
  /** What happened, in a sentence. The raw text itself when unknown. */
  text: string;
  /** What to do next; empty when unknown. */
  action: string;
  /** The back end's text, unchanged. */
  raw: string;
  known: boolean;
}

/** The page's own refusal when the file on disk is no longer the one inspected. */
export const FILE_CHANGED = 'The file changed since you inspected it — inspect it again';
export const CANCELLED = 'Upload cancelled';
export const DOWNLOAD_CANCELLED = 'Download cancelled';

interface Phrase {
  pattern: string;
  text: string;
  vi_text: string;
}
interface Entry extends Phrase {
  family: string;
  action: string;
  vi_action: string;
}
type Maps = Record<string, Record<string, string>>;
interface Table {
  maps: Maps;
  maps_vi: Maps;
  errors: Entry[];
  skips: Phrase[];
  dry_run_skips: Phrase[];
  warnings: Phrase[];
}

const TABLE: Table = table;
const compiled = new Map<string, RegExp>();
const regex = (pattern: string): RegExp => {
  let re = compiled.get(pattern);
  if (!re) {
    re = new RegExp(pattern);
    compiled.set(pattern, re);
  }
  return re;
};

/** Digits grouped by thousands: "1038" → "1,038". */
const grouped = (digits: string): string => {
  const d = digits.replace(/^0+(?=\d)/, '');
  return d.replace(/\B(?=(\d{3})+$)/g, ',');
};

function filter(name: string, value: string, maps: Maps): string {
  if (name === 'n') return grouped(value);
  if (name === 'hex') return BigInt('0x' + value).toString();
  if (name === 'cap') return value.charAt(0).toUpperCase() + value.slice(1);
  const map = Object.prototype.hasOwnProperty.call(maps, name) ? maps[name] : undefined;
  if (!map) throw new Error(`explanations.json: unknown filter ${name}`);
  if (Object.prototype.hasOwnProperty.call(map, value)) return map[value];
  if (Object.prototype.hasOwnProperty.call(map, '*')) return map['*'].split('{}').join(value);
  return value;
}

/** A template with {N} and {N|filter|...} filled from the match, with the maps of the template's language. */
export function fill(template: string, m: RegExpExecArray, lang: Lang = 'en'): string {
  const maps = lang === 'vi' ? TABLE.maps_vi : TABLE.maps;
  return template.replace(/\{(\d+)((?:\|[a-z_]+)*)\}/g, (_, index: string, filters: string) =>
    filters
      .split('|')
      .filter((f) => f)
      .reduce((v, f) => filter(f, v, maps), m[Number(index)] ?? ''),
  );
}

const textOf = (p: Phrase, lang: Lang) => (lang === 'vi' ? p.vi_text : p.text);

/** The reading of a back-end message in the page's language; unknown texts come back as they are. */
export function explain(raw: string, lang: Lang = 'en'): Explained {
  for (const e of TABLE.errors) {
    const m = regex(e.pattern).exec(raw);
    if (m)
      return {
        family: e.family,
        text: fill(textOf(e, lang), m, lang),
        action: fill(lang === 'vi' ? e.vi_action : e.action, m, lang),
        raw,
        known: true,
      };
  }
  return { family: 'unknown', text: raw, action: '', raw, known: false };
}

function phrase(list: Phrase[], raw: string, lang: Lang): string {
  for (const p of list) {
    const m = regex(p.pattern).exec(raw);
    if (m) return fill(textOf(p, lang), m, lang);
  }
  return raw;
}

/** A skip reason in words; a dry run reads no answer from the chip, so there only the options decide. */
export function skipText(raw: string, dryRun = false, lang: Lang = 'en'): string {
  return phrase(dryRun ? [...TABLE.dry_run_skips, ...TABLE.skips] : TABLE.skips, raw, lang);
}

/** A warning about the file (its code metadata, its chip) in words; unknown warnings as they are. */
export function warningText(raw: string, lang: Lang = 'en'): string {
  return phrase(TABLE.warnings, raw, lang);
}
