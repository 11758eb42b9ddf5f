// Entry parsing and display of bytes and numbers.

import type { Lang } from './i18n';
import { LIB_TEXTS } from './texts';

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

const ok = <T>(value: T): Parsed<T> => ({ ok: true, value });
const fail = <T>(error: string): Parsed<T> => ({ ok: false, error });

/**
 * Bytes typed as hexadecimal: "a5 5a f8", "A5,5A,F8", "0xa5 0x5a", "a55af8" and
 * "1 2 3" (single digits are whole bytes) are all accepted.
 */
export function parseHexBytes(text: string, maxLen = Infinity, lang: Lang = 'en'): Parsed<number[]> {
  const tx = LIB_TEXTS.of(lang);
  const out: number[] = [];
  const tokens = text.split(/[\s,;:]+/).filter((t) => t.length > 0);
  for (const raw of tokens) {
    const t = /^0x/i.test(raw) ? raw.slice(2) : raw;
    if (t.length === 0 || !/^[0-9a-f]+$/i.test(t)) return fail(tx.notHex(raw));
    if (t.length === 1) {
      out.push(parseInt(t, 16));
      continue;
    }
    if (t.length % 2 !== 0) return fail(tx.oddDigits(raw));
    for (let i = 0; i < t.length; i += 2) out.push(parseInt(t.slice(i, i + 2), 16));
  }
  if (out.length > maxLen) return fail(tx.tooManyBytes(out.length, maxLen));
  return ok(out);
}

/**
 * A whole number from a field. Decimal unless `hex` is set; a "0x" prefix always
 * means hexadecimal.
 */
export function parseUint(text: string, max: number, hex = false, lang: Lang = 'en'): Parsed<number> {
  const tx = LIB_TEXTS.of(lang);
  const t = text.trim();
  if (t === '') return fail(tx.enterNumber);
  let digits = t;
  let radix = hex ? 16 : 10;
  if (/^0x/i.test(t)) {
    digits = t.slice(2);
    radix = 16;
  }
  const valid = radix === 16 ? /^[0-9a-f]+$/i : /^[0-9]+$/;
  if (!valid.test(digits)) return fail(radix === 16 ? tx.notHexNumber(t) : tx.notWholeNumber(t));
  const n = parseInt(digits, radix);
  if (n > max) return fail(tx.atMost(radix === 16 ? '0x' + max.toString(16).toUpperCase() : String(max)));
  return ok(n);
}

export function hex2(n: number): string {
  return (n & 0xff).toString(16).padStart(2, '0');
}

/** Four upper-case digits, as the back end writes vendor and product IDs. */
export function hex4(n: number): string {
  return (n & 0xffff).toString(16).toUpperCase().padStart(4, '0');
}

export function addr32(n: number): string {
  return '0x' + (n >>> 0).toString(16).toUpperCase().padStart(8, '0');
}

export function bytesHex(bytes: ArrayLike<number>): string {
  return Array.from(bytes, hex2).join(' ');
}

/** Classic dump: offset, 16 bytes in hex, printable ASCII. */
export function hexDump(bytes: ArrayLike<number>, width = 16): string {
  const lines: string[] = [];
  for (let off = 0; off < bytes.length; off += width) {
    const row = Array.from({ length: Math.min(width, bytes.length - off) }, (_, i) => bytes[off + i]);
    const hexPart = row
      .map(hex2)
      .join(' ')
      .padEnd(width * 3 - 1, ' ');
    const ascii = row.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${off.toString(16).padStart(4, '0')}  ${hexPart}  ${ascii}`);
  }
  return lines.join('\n');
}
