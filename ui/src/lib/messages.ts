// The back end's messages (often Vietnamese, always terse) in plain English with
// the next thing to do. The raw text always travels along: it is what goes into
// the log, the record and a bug report. The table itself is explanations.json,
// shared with tonvale-cli, which prints the same English in a terminal.
import table from './explanations.json';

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
}
interface Entry extends Phrase {
  family: string;
  action: string;
}
interface Table {
  maps: Record<string, Record<string, string>>;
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

function filter(name: string, value: string): string {
  if (name === 'n') return grouped(value);
  if (name === 'hex') return BigInt('0x' + value).toString();
  if (name === 'cap') return value.charAt(0).toUpperCase() + value.slice(1);
  const map = Object.prototype.hasOwnProperty.call(TABLE.maps, name) ? TABLE.maps[name] : undefined;
  if (!map) throw new Error(`explanations.json: unknown filter ${name}`);
  if (Object.prototype.hasOwnProperty.call(map, value)) return map[value];
  if (Object.prototype.hasOwnProperty.call(map, '*')) return map['*'].split('{}').join(value);
  return value;
}

/** A template with {N} and {N|filter|...} filled from the match. */
export function fill(template: string, m: RegExpExecArray): string {
  return template.replace(/\{(\d+)((?:\|[a-z_]+)*)\}/g, (_, index: string, filters: string) =>
    filters
      .split('|')
      .filter((f) => f)
      .reduce((v, f) => filter(f, v), m[Number(index)] ?? ''),
  );
}

/** The English reading of a back-end message; unknown texts come back as they are. */
export function explain(raw: string): Explained {
  for (const e of TABLE.errors) {
    const m = regex(e.pattern).exec(raw);
    if (m) return { family: e.family, text: fill(e.text, m), action: fill(e.action, m), raw, known: true };
  }
  return { family: 'unknown', text: raw, action: '', raw, known: false };
}

function phrase(list: Phrase[], raw: string): string {
  for (const p of list) {
    const m = regex(p.pattern).exec(raw);
    if (m) return fill(p.text, m);
  }
  return raw;
}

/** A skip reason of the flash report in English; unknown reasons as they are. */
/** A skip reason in English; a dry run reads no answer from the chip, so there only the options decide. */
export function skipText(raw: string, dryRun = false): string {
  return phrase(dryRun ? [...TABLE.dry_run_skips, ...TABLE.skips] : TABLE.skips, raw);
}

/** A warning about the file (its code metadata, its chip) in English; unknown warnings as they are. */
export function warningText(raw: string): string {
  return phrase(TABLE.warnings, raw);
}
