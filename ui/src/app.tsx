import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bridgeReady, errorText, invoke, listen } from './bridge';
import { ConsolePanel, type HistoryEntry } from './console';
import { DevicesPanel } from './devices';
import { FirmwarePanel, useFirmwareLoader, type Firmware } from './firmware';
import { FlashPanel } from './flash';
import { hex4 } from './hex';
import { MetersPanel } from './meters';
import { newRun, phaseText, reduce, type FlashEvent, type FlashRun } from './phase';
import { deviceKey, deviceName, isBootloader, type Flags, type FlashOptions, type FlashReport, type LogEvent, type MvaInfo, type ProgressEvent, type UsbDev } from './types';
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

export function App() {
  const [tab, setTab] = useState<Tab>('devices');
  const [bridgeError, setBridgeError] = useState<string | null>(null);

  // Devices and the target.
  const [devices, setDevices] = useState<UsbDev[] | null>(null);
  const [devicesError, setDevicesError] = useState<string | null>(null);
  const [listing, setListing] = useState(false);
  const [targetKey, setTargetKey] = useState<string | null>(null);
  const target = devices?.find((d) => deviceKey(d) === targetKey) ?? null;

  // Firmware being looked at.
  const [firmware, setFirmware] = useState<Firmware | null>(null);

  // Flash run, followed through its events while this page runs it.
  const [run, setRun] = useState<FlashRun | null>(null);
  const [flashing, setFlashing] = useState(false);
  const flashingRef = useRef(false);
  const runRef = useRef<FlashRun | null>(null);
  const feed = useCallback((e: FlashEvent) => {
    if (!runRef.current) return;
    runRef.current = reduce(runRef.current, e);
    setRun(runRef.current);
  }, []);

  // Console history lives here so it survives switching panels.
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const addHistory = useCallback((h: Omit<HistoryEntry, 'id' | 'at'>) => {
    setHistory((xs) => [...xs.slice(-199), { ...h, id: (xs[xs.length - 1]?.id ?? 0) + 1, at: new Date() }]);
  }, []);

  useEffect(() => {
    bridgeReady().catch((e) => setBridgeError(errorText(e)));
    const offs = [
      listen<LogEvent>('flash-log', (ev) => feed({ type: 'log', ev })),
      listen<ProgressEvent>('flash-progress', (ev) => feed({ type: 'progress', ev, at: performance.now() })),
      listen<Flags>('upload-flags', (flags) => feed({ type: 'flags', flags })),
    ];
    return () => offs.forEach((off) => off());
  }, [feed]);

  const refresh = useCallback(async () => {
    setListing(true);
    try {
      const list = await invoke<UsbDev[]>('list_devices');
      setDevices(list);
      setDevicesError(null);
      setTargetKey((key) => {
        if (key && list.some((d) => deviceKey(d) === key)) return key;
        // A controller comes back at a new address after a restart: follow it when it is the only one.
        if (list.length === 1 || (!key && list.length > 0)) return deviceKey(list[0]);
        return key;
      });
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

  const startFlash = useCallback(
    async (args: { bus: number; address: number; path: string; options: FlashOptions }) => {
      if (flashingRef.current) return;
      flashingRef.current = true;
      setFlashing(true);
      runRef.current = newRun(performance.now());
      setRun(runRef.current);
      try {
        const report = await invoke<FlashReport>('flash_mva', args);
        feed({ type: 'report', report });
      } catch (e) {
        feed({ type: 'error', error: errorText(e) });
      } finally {
        flashingRef.current = false;
        setFlashing(false);
      }
    },
    [feed],
  );

  const onInspected = useCallback((f: Firmware) => {
    setFirmware(f);
    setTab('firmware');
  }, []);
  const loader = useFirmwareLoader(onInspected);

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
    if (flashing && run) return { cls: 'busy', text: phaseText(run) };
    if (run?.outcome) return run.outcome.kind === 'report' ? { cls: 'ok', text: 'Last flash finished' } : { cls: 'bad', text: run.outcome.cancelled ? 'Last flash cancelled' : 'Last flash failed' };
    return null;
  }, [flashing, run]);

  const info: MvaInfo | null = firmware?.info ?? null;

  return (
    <div class="app">
      <aside class="sidebar">
        <div class="brand">
          <img src="/favicon.svg" alt="" width="36" height="36" />
          <div>
            <div class="brand-name">Tonvale Suite</div>
            <div class="brand-sub">Klemora service tool</div>
          </div>
        </div>
        <nav aria-label="Panels">
          <ul
            role="tablist"
            aria-orientation="vertical"
            onKeyDown={(e) => {
              // From the tab that has the focus, which a click elsewhere may have left behind.
              const from = (e.target as HTMLElement).id.replace('tab-', '');
              const i = Math.max(0, TABS.findIndex((t) => t.id === from));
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
                  onClick={() => setTab(t.id)}
                >
                  <Icon name={t.icon} />
                  <span>{t.label}</span>
                  {t.id === 'flash' && flashing ? <span class="dot dot-busy" aria-label="running" /> : null}
                  {t.id === 'firmware' && info ? <span class={'dot ' + (info.mva.crc_ok ? 'dot-ok' : 'dot-bad')} aria-label={info.mva.crc_ok ? 'file loaded' : 'CRC mismatch'} /> : null}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div class="sidebar-foot">
          <div class="foot-label">Target</div>
          {target ? (
            <div class="foot-target">
              <span class={'badge ' + (isBootloader(target) ? 'badge-boot' : 'badge-app')}>{isBootloader(target) ? 'Bootloader' : 'Application'}</span>
              <div class="foot-name" title={deviceName(target)}>{deviceName(target)}</div>
              <div class="mono small">
                {hex4(target.vendor_id)}:{hex4(target.product_id)} · {target.bus}:{target.address}
              </div>
            </div>
          ) : (
            <div class="muted small">{targetKey ? `${targetKey} is no longer attached` : 'No device selected'}</div>
          )}
          {status ? (
            <div class={'foot-status status-' + status.cls} role="status">
              {status.cls === 'busy' ? <span class="spinner" aria-hidden="true" /> : <Icon name={status.cls === 'ok' ? 'check' : 'warn'} />}
              <span>{status.text}</span>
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
          <DevicesPanel devices={devices} error={devicesError} listing={listing} paused={flashing} targetKey={targetKey} onSelect={setTargetKey} onRefresh={refresh} />
        </div>
        <div id="view-console" role="tabpanel" aria-labelledby="tab-console" hidden={tab !== 'console'}>
          <ConsolePanel shown={tab === 'console'} flashing={flashing} target={target} history={history} addHistory={addHistory} clearHistory={() => setHistory([])} />
        </div>
        <div id="view-meters" role="tabpanel" aria-labelledby="tab-meters" hidden={tab !== 'meters'}>
          <MetersPanel shown={tab === 'meters'} target={target} flashing={flashing} />
        </div>
        <div id="view-firmware" role="tabpanel" aria-labelledby="tab-firmware" hidden={tab !== 'firmware'}>
          <FirmwarePanel firmware={firmware} loader={loader} onClear={() => setFirmware(null)} onFlash={() => setTab('flash')} />
        </div>
        <div id="view-flash" role="tabpanel" aria-labelledby="tab-flash" hidden={tab !== 'flash'}>
          <FlashPanel target={target} targetKey={targetKey} firmware={firmware} run={run} flashing={flashing} onStart={startFlash} onGo={setTab} />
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
