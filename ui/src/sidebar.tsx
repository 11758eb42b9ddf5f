import { LANGS, useLang, useTexts, type Lang } from './lib/i18n';
import { unitIdent } from './lib/unit';
import type { TargetRef } from './panels/devices/target';
import type { FlashState } from './panels/flash/flashJob';
import { jobUnitName, jobView } from './panels/flash/record';
import { flashStatus } from './panels/flash/status';
import { TABS, type Tab } from './tabs';
import { APP_TEXTS } from './texts';
import { isBootloader, type MvaInfo, type UsbDev } from './types';
import { Icon } from './ui';

type AppTexts = ReturnType<typeof APP_TEXTS.of>;

// A panel another change adds without a name here keeps its own label.
const TAB_TEXT: Partial<Record<Tab, keyof AppTexts>> = {
  devices: 'tabDevices',
  console: 'tabConsole',
  meters: 'tabMeters',
  firmware: 'tabFirmware',
  flash: 'tabFlash',
  station: 'tabStation',
};

export function tabName(t: { id: Tab; label: string }, tx: AppTexts): string {
  const key = TAB_TEXT[t.id];
  return key ? (tx[key] as string) : t.label;
}

export function Sidebar(props: {
  lang: Lang;
  onLang: (l: Lang) => void;
  tab: Tab;
  onTab: (t: Tab) => void;
  compact: boolean;
  onFold: () => void;
  flash: FlashState;
  info: MvaInfo | null;
  target: UsbDev | null;
  targetRef: TargetRef | null;
  goneText: string;
  /** A locked station shows only its own panel. */
  locked?: boolean;
  stationRunning?: boolean;
}) {
  const { compact, flash } = props;
  const tx = useTexts(APP_TEXTS);
  return (
    <aside class="sidebar" aria-label={tx.sidebar}>
      <div class="brand">
        <img src="/favicon.svg" alt="" width="36" height="36" />
        <div class="brand-text">
          <div class="brand-name">Tonvale Suite</div>
          <div class="brand-sub">{tx.brandSub}</div>
        </div>
        <button
          type="button"
          class="fold"
          aria-expanded={!compact}
          aria-controls="nav-panels"
          onClick={props.onFold}
          title={compact ? tx.showLabels : tx.foldSidebar}
        >
          <Icon name="chevron" class={compact ? '' : 'flip'} />
          <span class="sr-only">{compact ? tx.expandSidebar : tx.collapseSidebar}</span>
        </button>
      </div>
      {/* Before the panel list, so the next stop after the list is still the panel it shows. */}
      <LangSwitch lang={props.lang} onLang={props.onLang} />
      <Nav
        tab={props.tab}
        onTab={props.onTab}
        compact={compact}
        flashing={flash.flashing}
        info={props.info}
        tabs={props.locked ? TABS.filter((t) => t.id === 'station') : TABS}
        stationRunning={!!props.stationRunning}
      />
      <div class="sidebar-foot">
        <div class="foot-label">{tx.target}</div>
        <FootTarget {...props} />
        <FootStatus flash={flash} />
      </div>
    </aside>
  );
}

function Nav(props: {
  tab: Tab;
  onTab: (t: Tab) => void;
  compact: boolean;
  flashing: boolean;
  info: MvaInfo | null;
  tabs: typeof TABS;
  stationRunning: boolean;
}) {
  const { tab, onTab, compact, flashing, info, tabs: TABS } = props;
  const tx = useTexts(APP_TEXTS);
  return (
    <nav aria-label={tx.panels} id="nav-panels">
      <ul
        role="tablist"
        aria-orientation="vertical"
        onKeyDown={(e) => {
          // From the tab that has the focus, which a click elsewhere may have left behind.
          const from = (e.target as HTMLElement).id.replace('tab-', '');
          const i = Math.max(
            0,
            TABS.findIndex((t) => t.id === from),
          );
          const step = e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
          if (!step) return;
          e.preventDefault();
          const next = TABS[(i + step + TABS.length) % TABS.length].id;
          onTab(next);
          document.getElementById(`tab-${next}`)?.focus();
        }}
      >
        {TABS.map((t) => (
          <li key={t.id} role="presentation">
            <button
              type="button"
              role="tab"
              id={`tab-${t.id}`}
              aria-selected={tab === t.id}
              aria-controls={`view-${t.id}`}
              tabIndex={tab === t.id ? 0 : -1}
              class={'nav-item' + (tab === t.id ? ' is-current' : '')}
              title={compact ? tabName(t, tx) : undefined}
              onClick={() => onTab(t.id)}
            >
              <Icon name={t.icon} />
              <span class="nav-label">{tabName(t, tx)}</span>
              {t.id === 'station' && props.stationRunning ? (
                <span class="dot dot-busy">
                  <span class="sr-only">{tx.running}</span>
                </span>
              ) : null}
              {t.id === 'flash' && flashing ? (
                <span class="dot dot-busy">
                  <span class="sr-only">{tx.running}</span>
                </span>
              ) : null}
              {t.id === 'firmware' && info ? (
                <span class={'dot ' + (info.mva.crc_ok ? 'dot-ok' : 'dot-bad')}>
                  <span class="sr-only">{info.mva.crc_ok ? tx.fileLoaded : tx.crcMismatch}</span>
                </span>
              ) : null}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function FootTarget(props: {
  lang: Lang;
  flash: FlashState;
  target: UsbDev | null;
  targetRef: TargetRef | null;
  goneText: string;
}) {
  const { flash, target, targetRef, lang } = props;
  const tx = useTexts(APP_TEXTS);
  const { run, job } = flash;
  if (flash.flashing && run && job) {
    // While flashing, the job knows better than the device list where the unit is.
    const where = jobView(run, job, lang);
    return (
      <div class="foot-target" title={where}>
        <Badge cls="badge-busy" long={tx.flashingLong} short={tx.flashingShort} />
        <div class="foot-name">{job.unit.serial || jobUnitName(job.unit, lang)}</div>
        <div class="small foot-job">{where}</div>
      </div>
    );
  }
  if (!target) return <div class="muted small">{props.goneText}</div>;
  const id = unitIdent(target, targetRef?.serial ?? null, lang);
  return (
    <div class="foot-target" title={id.text}>
      {isBootloader(target) ? (
        <Badge cls="badge-boot" long={tx.bootLong} short={tx.bootShort} />
      ) : (
        <Badge cls="badge-app" long={tx.appLong} short={tx.appShort} />
      )}
      <div class="foot-name">{id.name}</div>
      {id.serial ? (
        <div class="mono small ident">{id.serialEarlier ? tx.inBootloader(id.serial) : id.serial}</div>
      ) : null}
      <div class="mono small ident">
        {id.ids} · {id.at}
      </div>
    </div>
  );
}

function FootStatus({ flash }: { flash: FlashState }) {
  const status = flashStatus(flash, useLang());
  if (!status) return null;
  return (
    <div class={'foot-status status-' + status.cls} role="status">
      {status.icon ? <Icon name={status.icon} /> : <span class="spinner" aria-hidden="true" />}
      <span class="foot-status-text">{status.text}</span>
    </div>
  );
}

/** A state badge that folds to a short word in the folded sidebar. */
function Badge({ cls, long, short }: { cls: string; long: string; short: string }) {
  return (
    <span class={'badge ' + cls}>
      <span class="badge-long">{long}</span>
      <span class="badge-short" aria-hidden="true">
        {short}
      </span>
    </span>
  );
}

const LANG_NAMES: Record<Lang, { short: string; long: string }> = {
  en: { short: 'EN', long: 'English' },
  vi: { short: 'VI', long: 'Tiếng Việt' },
};

/** The page's language, switched by hand; each choice is named in its own language. */
function LangSwitch({ lang, onLang }: { lang: Lang; onLang: (l: Lang) => void }) {
  const tx = useTexts(APP_TEXTS);
  return (
    <div class="lang-switch" role="group" aria-label={tx.language}>
      {LANGS.map((l) => (
        <button
          key={l}
          type="button"
          class={'lang-choice' + (l === lang ? ' is-current' : '')}
          aria-pressed={l === lang}
          lang={l}
          title={LANG_NAMES[l].long}
          onClick={() => onLang(l)}
        >
          <span class="lang-long">{LANG_NAMES[l].long}</span>
          <span class="lang-short">{LANG_NAMES[l].short}</span>
        </button>
      ))}
    </div>
  );
}
