import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

// The page's two languages. The back end's own texts stay Vietnamese whatever
// the page speaks; only what the page writes itself is translated.
export type Lang = 'en' | 'vi';
export const LANGS: readonly Lang[] = ['en', 'vi'];

// A text that takes values is a function of them.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Text = string | ((...args: any[]) => string);
export type Catalogue = Record<string, Text>;

/** One module's texts in both languages; the types make Vietnamese carry every English key. */
export interface Texts<T extends Catalogue> {
  readonly name: string;
  of(lang: Lang): T;
}

const registry: { name: string; en: Catalogue; vi: Catalogue }[] = [];

/** Every catalogue defined so far, for the check that both languages are complete. */
export function catalogues(): readonly { name: string; en: Catalogue; vi: Catalogue }[] {
  return registry;
}

export function defineTexts<T extends Catalogue>(name: string, en: T, vi: { [K in keyof T]: T[K] }): Texts<T> {
  registry.push({ name, en, vi });
  return { name, of: (lang) => (lang === 'vi' ? (vi as T) : en) };
}

export const LangContext = createContext<Lang>('en');

/** The current language's texts of one catalogue. */
export function useTexts<T extends Catalogue>(texts: Texts<T>): T {
  return texts.of(useContext(LangContext));
}

export function useLang(): Lang {
  return useContext(LangContext);
}

/** The page's language for a locale name such as "vi_VN.UTF-8", "vi-VN" or "C.UTF-8". */
export function langOf(locale: string | null | undefined): Lang {
  return /^vi(?:[-_.@]|$)/i.test(locale ?? '') ? 'vi' : 'en';
}
