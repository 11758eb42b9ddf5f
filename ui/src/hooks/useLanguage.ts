import { useEffect, useState } from 'preact/hooks';
import { langOf, type Lang } from '../lib/i18n';

/**
 * The page's language: the system's locale at start, then the sidebar's switch.
 * The choice lasts as long as the window; a new window follows the locale again.
 */
export function useLanguage() {
  const [lang, setLang] = useState<Lang>(() => langOf(navigator.language));
  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);
  return [lang, setLang] as const;
}
