import { App } from './app';
import { useLanguage } from './hooks/useLanguage';
import { LangContext } from './lib/i18n';

/** The page in the language of the system's locale, or of the sidebar's switch. */
export function Root() {
  const [lang, setLang] = useLanguage();
  return (
    <LangContext.Provider value={lang}>
      <App lang={lang} onLang={setLang} />
    </LangContext.Provider>
  );
}
