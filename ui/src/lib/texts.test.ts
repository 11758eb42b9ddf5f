// Every catalogue of the page, checked in both languages: a key missing from one
// language or an empty text shows as a blank on screen.
import { describe, expect, it } from 'vitest';
import { catalogues, LANGS, type Catalogue } from './i18n';

// Loading every module's catalogue registers it.
const modules = import.meta.glob('../**/texts.ts', { eager: true });

// A text that takes values is called with numbers: each value is a count, a size or
// a name, and a number stands in for any of them.
const SAMPLES = [
  [1, 2, 3, 4],
  [0, 12, 4096, 65535],
];

const render = (text: Catalogue[string]): string[] =>
  typeof text === 'string' ? [text] : SAMPLES.map((args) => text(...args.slice(0, text.length)));

describe('the page’s catalogues', () => {
  const all = catalogues();

  it('are all loaded, one per module', () => {
    expect(Object.keys(modules).length).toBeGreaterThan(0);
    const names = all.map((c) => c.name);
    expect(new Set(names).size).toBe(names.length);
  });

  describe.each(all.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    it('has the same keys in both languages', () => {
      expect(Object.keys(c.vi).sort()).toEqual(Object.keys(c.en).sort());
    });

    it.each(LANGS)('gives a text for every key in %s', (lang) => {
      for (const [key, text] of Object.entries(c[lang])) {
        expect(typeof text, key).toMatch(/^(string|function)$/);
        for (const s of render(text)) {
          expect(s.trim(), `${c.name}.${key}`).not.toBe('');
          expect(s, `${c.name}.${key}`).not.toMatch(/undefined|NaN|\[object /);
        }
      }
    });

    it('has no sentence left in English in Vietnamese', () => {
      // Short labels (a region, "CRC", "Firmware") read the same in both; a sentence does not.
      const same = Object.keys(c.en).filter((key) => {
        const [en] = render(c.en[key]);
        const [vi] = render(c.vi[key]);
        return en === vi && en.split(/\s+/).length > 3;
      });
      expect(same).toEqual([]);
    });

    it('writes the same numbers in both languages', () => {
      // One way to write numbers, sizes and times whatever the language: "1.5", never "1,5".
      const numbers = (s: string) => (s.match(/\d+(?:[.,:]\d+)*/g) ?? []).sort();
      for (const key of Object.keys(c.en)) {
        const en = render(c.en[key]).map(numbers);
        expect(render(c.vi[key]).map(numbers), `${c.name}.${key}`).toEqual(en);
      }
    });

    it('takes the same values in both languages', () => {
      for (const [key, text] of Object.entries(c.en)) {
        const vi = c.vi[key];
        expect(typeof vi, key).toBe(typeof text);
        if (typeof text === 'function' && typeof vi === 'function') expect(vi.length, key).toBe(text.length);
      }
    });
  });
});
