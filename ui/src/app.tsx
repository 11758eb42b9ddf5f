import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bridgeReady, errorText, invoke, listen } from './bridge';
import { hex4 } from './lib/hex';
import { CANCELLED, FILE_CHANGED } from './lib/messages';
import { ConsolePanel, type HistoryEntry } from './panels/console/console';
import { DevicesPanel } from './panels/devices/devices';
import {
  backFromReport,
  findTarget,
  followTarget,
  refOf,
  waitForApplication,
  type TargetRef,
} from './panels/devices/target';
import { FirmwarePanel, useFirmwareLoader, type Firmware } from './panels/firmware/firmware';
import { FlashPanel, jobView } from './panels/flash/flash';
import {
  newRun,
  phaseText,
  reduce,
  unitState,
  type FlashEvent,
  type FlashRun,
  type FoundFile,
  type StepEvent,
} from './panels/flash/phase';
import type { FlashJob } from './panels/flash/record';
import { MetersPanel } from './panels/meters/meters';
import {
  deviceKey,
  deviceName,
  isBootloader,
  type Flags,
  type FlashOptions,
  type FlashReport,
  type LogEvent,
  type MvaInfo,
  type ProgressEvent,
  type UsbDev,
} from './types';
import { Icon } from './ui';

export type Tab = 'devices' | 'console' | 'meters' | 'firmware' | 'flash';

const TABS: { id: Tab; label: string; icon: string }[] = [
  { id: 'devices', label: 'Devices', icon: 'usb' },
  { id: 'console', label: 'Connection', icon: 'console' },
  { id: 'meters', label: 'Live meters', icon: 'meter' },
  { id: 'firmware', label: 'Firmware', icon: 'chip' },
  { id: 'flash', label: 'Flash', icon: 'bolt' },
];

export const DEVICE_REFRESH_MS = 3000;
/** Below this window width the sidebar starts folded to its icons. */
const COMPACT_BELOW_PX = 900;

const sleep = (ms: number) => new Promise<void>((r) => window.setTimeout(r, ms));

export function App() {
  const [tab, setTab] = useState<Tab>('devices');
  const [bridgeError, setBridgeError] = useState<string | null>(null);
  const [compact, setCompact] = useState(() => window.innerWidth < COMPACT_BELOW_PX);

  // Devices and the target, followed by serial number across restarts.
  const [devices, setDevices] = useState<UsbDev[] | null>(null);
  const [devicesError, setDevicesError] = useState<string | null>(null);
  const [listing, setListing] = useState(false);
  const [targetRef, setTargetRef] = useState<TargetRef | null>(null);
  const target = devices ? findTarget(targetRef, devices) : null;

  // Firmware being looked at.
  const [firmware, setFirmware] = useState<Firmware | null>(null);

  // The flash this page runs: what was confirmed, and what its events say.
  const [run, setRun] = useState<FlashRun | null>(null);
  const [job, setJob] = useState<FlashJob | null>(null);
  const [flashing, setFlashing] = useState(false);
  const flashingRef = useRef(false);
  // Events of the flash may trail its answer a little.
  const lateUntil = useRef(0);
  const runRef = useRef<FlashRun | null>(null);
  // Cancel pressed while the page still checks the file: the flash is then never started.
  const cancelAsked = useRef(false);
  const feed = useCallback((e: FlashEvent) => {
    if (!runRef.current) return;
    runRef.current = reduce(runRef.current, e);
    setRun(runRef.current);
  }, []);
  const since = () => performance.now() - (runRef.current?.startedAt ?? 0);

  // Console history lives here so it survives switching panels.
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const addHistory = useCallback((h: Omit<HistoryEntry, 'id' | 'at'>) => {
    setHistory((xs) => [...xs.slice(-199), { ...h, id: (xs[xs.length - 1]?.id ?? 0) + 1, at: new Date() }]);
  }, []);

  useEffect(() => {
    bridgeReady().catch((e) => setBridgeError(errorText(e)));
    // Events of a flash reach every window; only the one this page started is followed.
    const running = () => flashingRef.current || performance.now() < lateUntil.current;
    const offs = [
      listen<LogEvent>('flash-log', (ev) => running() && feed({ type: 'log', ev, at: since() })),
      listen<StepEvent>('flash-step', (ev) => running() && feed({ type: 'step', ev, at: since() })),
      listen<ProgressEvent>('flash-progress', (ev) => running() && feed({ type: 'progress', ev, at: since() })),
      listen<Flags>('upload-flags', (flags) => running() && feed({ type: 'flags', flags })),
    ];
    return () => offs.forEach((off) => off());
  }, [feed]);

  const refresh = useCallback(async () => {
    setListing(true);
    try {
      const list = await invoke<UsbDev[]>('list_devices');
      setDevices(list);
      setDevicesError(null);
      setTargetRef((ref) => followTarget(ref, list));
    } catch (e) {
      setDevicesError(errorText(e));
    } finally {
      setListing(false);
    }
  }, []);

  // Every few seconds, but never while a flash runs: the bus is busy and the list would only flicker.
  useEffect(() => {
    if (flashing) return;
    void refresh();
    const t = window.setInterval(() => void refresh(), DEVICE_REFRESH_MS);
    return () => window.clearInterval(t);
  }, [flashing, refresh]);

  const onInspected = useCallback((f: Firmware) => {
    setFirmware(f);
    setTab('firmware');
  }, []);
  const loader = useFirmwareLoader(onInspected);

  const startFlash = useCallback(
    async (unit: UsbDev, fw: Firmware, options: FlashOptions) => {
      const info = fw.info;
      if (flashingRef.current || !info) return;
      flashingRef.current = true;
      setFlashing(true);
      const thisJob: FlashJob = {
        unit: {
          name: deviceName(unit),
          // A bootloader has no serial of its own; the unit's is known from before its restart.
          serial: unit.serial || (isBootloader(unit) ? (targetRef?.serial ?? '') : ''),
          serialSeenEarlier: !unit.serial && isBootloader(unit) && !!targetRef?.serial,
          vendor_id: unit.vendor_id,
          product_id: unit.product_id,
          bus: unit.bus,
          address: unit.address,
          bootloader: isBootloader(unit),
        },
        file: {
          origin: fw.origin,
          path: fw.path,
          size: info.mva.total_size,
          crc: info.mva.crc_computed,
          crcOk: info.mva.crc_ok,
          chip: info.mva.chip_name,
          version: fw.version,
        },
        options,
        started: new Date(),
        back: null,
      };
      setJob(thisJob);
      runRef.current = newRun(performance.now());
      cancelAsked.current = false;
      setRun(runRef.current);
      const failCheck = (error: string, found: FoundFile) => {
        feed({
          type: 'step',
          ev: { step: 'check', state: 'failed', detail: error, wait: null, found },
          at: since(),
          local: true,
        });
        feed({ type: 'error', error, at: since() });
      };
      try {
        // What is written must be what was confirmed: the file may have been rewritten since
        // (downloads and dropped files share one path).
        feed({ type: 'step', ev: { step: 'check', state: 'active', detail: null, wait: null }, at: 0, local: true });
        let now: MvaInfo;
        try {
          now = await invoke<MvaInfo>('inspect_mva', { path: fw.path });
        } catch (e) {
          const why = errorText(e);
          failCheck(why, { size: null, crc: null, version: null, problem: why });
          return;
        }
        const found = { size: now.mva.total_size, crc: now.mva.crc_computed, version: null, problem: null };
        if (now.mva.total_size !== info.mva.total_size || now.mva.crc_computed !== info.mva.crc_computed) {
          failCheck(FILE_CHANGED, found);
          return;
        }
        if (cancelAsked.current) {
          failCheck(CANCELLED, found);
          return;
        }
        // The page's half of the check passed; the back end reports its own.
        feed({
          type: 'step',
          ev: { step: 'check', state: 'done', detail: null, wait: null },
          at: since(),
          local: true,
        });
        try {
          const report = await invoke<FlashReport>('flash_mva', {
            bus: unit.bus,
            address: unit.address,
            path: fw.path,
            options,
            expect: { size: info.mva.total_size, crc: info.mva.crc_computed },
          });
          feed({ type: 'report', report, at: since() });
          // The back end followed the unit by its port and read it there: a unit flashed
          // from its bootloader shows its serial only now.
          const back = backFromReport(report, 0);
          const serial = report.unit?.serial ?? '';
          if (back)
            setJob((j) =>
              j === thisJob
                ? {
                    ...j,
                    back,
                    unit: j.unit.serial ? j.unit : { ...j.unit, serial, serialReadAfter: serial !== '' },
                  }
                : j,
            );
        } catch (e) {
          feed({ type: 'error', error: errorText(e), at: since() });
        }
      } finally {
        flashingRef.current = false;
        lateUntil.current = performance.now() + 1000;
        setFlashing(false);
      }
      // A finished flash restarts the unit into its new firmware: see that it comes back, and where.
      // (Unless the back end has already followed it back by its port.)
      const o = runRef.current?.outcome;
      const followed = o?.kind === 'report' && backFromReport(o.report, 0) !== null;
      if (followed) void refresh();
      else if (runRef.current && unitState(runRef.current) === 'rebooting') {
        setJob((j) => (j === thisJob ? { ...j, back: { state: 'waiting' } } : j));
        const back = await waitForApplication(thisJob.unit, () => invoke<UsbDev[]>('list_devices'), {
          now: () => performance.now(),
          sleep,
        });
        setJob((j) => (j && j.started === thisJob.started ? { ...j, back } : j));
        if (back.state === 'back') void refresh();
      }
    },
    [feed, refresh, targetRef],
  );

  // A file dropped anywhere on the window is taken as firmware.
  const [dragging, setDragging] = useState(false);
  const dropRef = useRef(loader.drop);
  dropRef.current = loader.drop;
  useEffect(() => {
    let depth = 0;
    const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth++;
      setDragging(true);
    };
    const over = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    };
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      e.preventDefault();
      depth = 0;
      setDragging(false);
      const file = e.dataTransfer?.files?.[0];
      if (file) {
        setTab('firmware');
        void dropRef.current(file);
      }
    };
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, []);

  const status = useMemo(() => {
    if (!run || !job) return null;
    if (flashing) return { cls: 'busy', text: phaseText(run, job.options.dry_run), unit: jobView(run, job) };
    return {
      cls: run.outcome?.kind === 'report' ? 'ok' : 'bad',
      text: phaseText(run, job.options.dry_run),
      unit: jobView(run, job),
    };
  }, [flashing, run, job]);

  const info: MvaInfo | null = firmware?.info ?? null;
  const goneText = targetRef ? `${targetRef.serial ?? targetRef.key} is not attached` : 'No device selected';

  return (
    <div class={'app' + (compact ? ' is-compact' : '')}>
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
            onClick={() => setCompact((c) => !c)}
            title={compact ? 'Show the labels' : 'Fold the sidebar'}
          >
            <Icon name="chevron" class={compact ? '' : 'flip'} />
            <span class="sr-only">{compact ? 'Expand the sidebar' : 'Collapse the sidebar'}</span>
          </button>
        </div>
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
              setTab(next);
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
                  onClick={() => setTab(t.id)}
                >
                  <Icon name={t.icon} />
                  <span class="nav-label">{t.label}</span>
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
        <div class="sidebar-foot">
          <div class="foot-label">Target</div>
          {flashing && status ? (
            // While flashing, the job knows better than the device list where the unit is.
            <div class="foot-target" title={status.unit}>
              <Badge cls="badge-busy" long="Flashing" short="Busy" />
              <div class="foot-name">{job?.unit.serial || job?.unit.name}</div>
              <div class="small foot-job">{status.unit}</div>
            </div>
          ) : target ? (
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
          ) : (
            <div class="muted small">{goneText}</div>
          )}
          {status ? (
            <div class={'foot-status status-' + status.cls} role="status">
              {status.cls === 'busy' ? (
                <span class="spinner" aria-hidden="true" />
              ) : (
                <Icon name={status.cls === 'ok' ? 'check' : 'warn'} />
              )}
              <span class="foot-status-text">
                {flashing ? status.text : `Last flash: ${status.text.toLowerCase()}`}
              </span>
            </div>
          ) : null}
        </div>
      </aside>

      <main class="content">
        {bridgeError ? (
          <div class="note note-error" role="alert">
            <Icon name="warn" />
            <p class="error-text">{bridgeError}</p>
          </div>
        ) : null}
        <div id="view-devices" role="tabpanel" aria-labelledby="tab-devices" hidden={tab !== 'devices'}>
          <DevicesPanel
            devices={devices}
            error={devicesError}
            listing={listing}
            paused={flashing}
            target={target}
            onSelect={(d) => setTargetRef(refOf(d))}
            onRefresh={refresh}
          />
        </div>
        <div id="view-console" role="tabpanel" aria-labelledby="tab-console" hidden={tab !== 'console'}>
          <ConsolePanel
            shown={tab === 'console'}
            flashing={flashing}
            target={target}
            devices={devices ?? []}
            history={history}
            addHistory={addHistory}
            clearHistory={() => setHistory([])}
          />
        </div>
        <div id="view-meters" role="tabpanel" aria-labelledby="tab-meters" hidden={tab !== 'meters'}>
          <MetersPanel shown={tab === 'meters'} target={target} flashing={flashing} />
        </div>
        <div id="view-firmware" role="tabpanel" aria-labelledby="tab-firmware" hidden={tab !== 'firmware'}>
          <FirmwarePanel
            firmware={firmware}
            loader={loader}
            onClear={() => setFirmware(null)}
            onFlash={() => setTab('flash')}
          />
        </div>
        <div id="view-flash" role="tabpanel" aria-labelledby="tab-flash" hidden={tab !== 'flash'}>
          <FlashPanel
            target={target}
            targetSerial={targetRef?.serial ?? null}
            goneText={goneText}
            firmware={firmware}
            run={run}
            job={job}
            flashing={flashing}
            onStart={startFlash}
            onCancel={async () => {
              cancelAsked.current = true;
              await invoke('cancel_flash').catch(() => undefined);
            }}
            onGo={setTab}
            onReinspect={() => {
              if (firmware) void loader.reinspect(firmware);
            }}
          />
        </div>
      </main>
      {dragging ? (
        <div class="drop-overlay" aria-hidden="true">
          <Icon name="drop" />
          <div>Drop the .mva file to inspect it</div>
        </div>
      ) : null}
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
