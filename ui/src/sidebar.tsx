import { hex4 } from './lib/hex';
import type { TargetRef } from './panels/devices/target';
import type { FlashState } from './panels/flash/flashJob';
import { jobView } from './panels/flash/record';
import { flashStatus } from './panels/flash/status';
import { TABS, type Tab } from './tabs';
import { deviceKey, deviceName, isBootloader, type MvaInfo, type UsbDev } from './types';
import { Icon } from './ui';

export function Sidebar(props: {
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
  return (
    <aside class="sidebar" aria-label="Navigation and target">
      <div class="brand">
        <img src="/favicon.svg" alt="" width="36" height="36" />
        <div class="brand-text">
          <div class="brand-name">Tonvale Suite</div>
          <div class="brand-sub">Klemora service tool</div>
        </div>
        <button
          type="button"
          class="fold"
          aria-expanded={!compact}
          aria-controls="nav-panels"
          onClick={props.onFold}
          title={compact ? 'Show the labels' : 'Fold the sidebar'}
        >
          <Icon name="chevron" class={compact ? '' : 'flip'} />
          <span class="sr-only">{compact ? 'Expand the sidebar' : 'Collapse the sidebar'}</span>
        </button>
      </div>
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
        <div class="foot-label">Target</div>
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
  return (
    <nav aria-label="Panels" id="nav-panels">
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
              title={compact ? t.label : undefined}
              onClick={() => onTab(t.id)}
            >
              <Icon name={t.icon} />
              <span class="nav-label">{t.label}</span>
              {t.id === 'station' && props.stationRunning ? (
                <span class="dot dot-busy">
                  <span class="sr-only">, running</span>
                </span>
              ) : null}
              {t.id === 'flash' && flashing ? (
                <span class="dot dot-busy">
                  <span class="sr-only">, running</span>
                </span>
              ) : null}
              {t.id === 'firmware' && info ? (
                <span class={'dot ' + (info.mva.crc_ok ? 'dot-ok' : 'dot-bad')}>
                  <span class="sr-only">{info.mva.crc_ok ? ', file loaded' : ', CRC mismatch'}</span>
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
  flash: FlashState;
  target: UsbDev | null;
  targetRef: TargetRef | null;
  goneText: string;
}) {
  const { flash, target, targetRef } = props;
  const { run, job } = flash;
  if (flash.flashing && run && job) {
    // While flashing, the job knows better than the device list where the unit is.
    const where = jobView(run, job);
    return (
      <div class="foot-target" title={where}>
        <Badge cls="badge-busy" long="Flashing" short="Busy" />
        <div class="foot-name">{job.unit.serial || job.unit.name}</div>
        <div class="small foot-job">{where}</div>
      </div>
    );
  }
  if (!target) return <div class="muted small">{props.goneText}</div>;
  return (
    <div
      class="foot-target"
      title={`${deviceName(target)}${target.serial ? ' ' + target.serial : ''} · ${deviceKey(target)}`}
    >
      {isBootloader(target) ? (
        <Badge cls="badge-boot" long="Bootloader" short="Boot" />
      ) : (
        <Badge cls="badge-app" long="Application" short="App" />
      )}
      <div class="foot-name">{deviceName(target)}</div>
      {target.serial || targetRef?.serial ? (
        <div class="mono small ident">{target.serial || `${targetRef?.serial} (in bootloader)`}</div>
      ) : null}
      <div class="mono small ident">
        {hex4(target.vendor_id)}:{hex4(target.product_id)} · {target.bus}:{target.address}
      </div>
    </div>
  );
}

function FootStatus({ flash }: { flash: FlashState }) {
  const status = flashStatus(flash);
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
