import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { bridgeReady, errorText } from './bridge';
import type { Lang } from './lib/i18n';
import { useDevices } from './hooks/useDevices';
import { useFileDrop } from './hooks/useFileDrop';
import { useCompact, useZoomKeys } from './hooks/useWindow';
import { useConsoleLink } from './hooks/useConsoleLink';
import { ConsolePanel, type HistoryEntry } from './panels/console/console';
import { DevicesPanel } from './panels/devices/devices';
import { FirmwarePanel, useFirmwareLoader } from './panels/firmware/firmware';
import type { Firmware } from './panels/firmware/source';
import { FlashPanel } from './panels/flash/flash';
import { useFlashJob } from './panels/flash/useFlashJob';
import { MetersPanel } from './panels/meters/meters';
import { StationPanel, useStation } from './panels/station/station';
import { Sidebar } from './sidebar';
import type { Tab } from './tabs';
import { APP_TEXTS } from './texts';
import { Icon } from './ui';

/** The window's page; the language is chosen above it (`Root`) so every panel reads it from the context. */
export function App({ lang, onLang }: { lang: Lang; onLang: (l: Lang) => void }) {
  const t = APP_TEXTS.of(lang);
  const [chosenTab, setTab] = useState<Tab>('devices');
  // A locked station keeps the operator on its panel.
  const [locked, setLocked] = useState(false);
  const tab = locked ? 'station' : chosenTab;
  const station = useStation();
  const [bridgeError, setBridgeError] = useState<string | null>(null);
  const [compact, setCompact] = useCompact();
  useZoomKeys();
  const [firmware, setFirmware] = useState<Firmware | null>(null);

  useEffect(() => {
    bridgeReady().catch((e) => setBridgeError(errorText(e)));
  }, []);

  // A flash pauses the device polling; the list is read again once the unit is back.
  const flash = useFlashJob();
  const devs = useDevices(flash.flashing);
  const { refresh } = devs;
  const backAt = flash.job?.back?.state === 'back' ? flash.job.back.key : null;
  useEffect(() => {
    if (backAt) void refresh();
  }, [backAt, refresh]);

  // Console history lives here so it survives switching panels.
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const addHistory = useCallback((h: Omit<HistoryEntry, 'id' | 'at'>) => {
    setHistory((xs) => [...xs.slice(-199), { ...h, id: (xs[xs.length - 1]?.id ?? 0) + 1, at: new Date() }]);
  }, []);

  const onInspected = useCallback((f: Firmware) => {
    setFirmware(f);
    // A file chosen from the Station panel is pinned there.
    setTab((t) => (t === 'station' ? t : 'firmware'));
  }, []);
  const loader = useFirmwareLoader(onInspected);
  const dragging = useFileDrop((file) => {
    if (locked) return;
    setTab('firmware');
    void loader.drop(file);
  });

  const { devices, target, targetRef } = devs;
  const link = useConsoleLink(tab === 'console', flash.flashing);
  const goneText = targetRef ? t.notAttached(targetRef.serial ?? targetRef.key) : t.noDevice;

  return (
    <div class={'app' + (compact ? ' is-compact' : '')}>
      <Sidebar
        lang={lang}
        onLang={onLang}
        tab={tab}
        onTab={setTab}
        compact={compact}
        onFold={() => setCompact((c) => !c)}
        flash={flash}
        info={firmware?.info ?? null}
        target={target}
        targetRef={targetRef}
        goneText={goneText}
        locked={locked}
        stationRunning={station.state.running}
      />
      <main class="content">
        {bridgeError ? (
          <div class="note note-error" role="alert">
            <Icon name="warn" />
            <p class="error-text">{bridgeError}</p>
          </div>
        ) : null}
        <View id="devices" tab={tab}>
          <DevicesPanel
            devices={devices}
            error={devs.error}
            listing={devs.listing}
            paused={flash.flashing}
            target={target}
            onSelect={devs.select}
            onFlash={(d) => {
              devs.select(d);
              setTab('flash');
            }}
            onRefresh={devs.refresh}
          />
        </View>
        <View id="console" tab={tab}>
          <ConsolePanel
            flashing={flash.flashing}
            link={link}
            target={target}
            devices={devices ?? []}
            history={history}
            addHistory={addHistory}
            clearHistory={() => setHistory([])}
          />
        </View>
        <View id="meters" tab={tab}>
          <MetersPanel
            shown={tab === 'meters'}
            target={target}
            flashing={flash.flashing}
            held={link.held}
            onDisconnect={link.disconnect}
          />
        </View>
        <View id="firmware" tab={tab}>
          <FirmwarePanel
            firmware={firmware}
            loader={loader}
            onClear={() => setFirmware(null)}
            onFlash={() => setTab('flash')}
          />
        </View>
        <View id="flash" tab={tab}>
          <FlashPanel
            target={target}
            targetSerial={targetRef?.serial ?? null}
            goneText={goneText}
            firmware={firmware}
            run={flash.run}
            job={flash.job}
            flashing={flash.flashing}
            held={link.held}
            onDisconnect={link.disconnect}
            onStart={(unit, fw, options) =>
              void flash.start({
                unit,
                firmware: fw,
                options,
                knownSerial: targetRef?.serial ?? null,
                devices: devices ?? [],
              })
            }
            onCancel={flash.cancel}
            onGo={setTab}
            onReinspect={() => {
              if (firmware) void loader.reinspect(firmware);
            }}
          />
        </View>
        <View id="station" tab={tab}>
          <StationPanel
            station={station}
            firmware={firmware}
            locked={locked}
            onLock={setLocked}
            choosing={loader.busy === 'file'}
            onChoose={loader.choose}
            onGoFirmware={() => setTab('firmware')}
          />
        </View>
      </main>
      {dragging && !locked ? (
        <div class="drop-overlay" aria-hidden="true">
          <Icon name="drop" />
          <div>{t.dropHere}</div>
        </div>
      ) : null}
    </div>
  );
}

/**
 * A panel is drawn the first time it is shown and kept afterwards, so its state
 * survives switching; drawing all six at start held back the first frame.
 */
function View({ id, tab, children }: { id: Tab; tab: Tab; children: ComponentChildren }) {
  const opened = useRef(false);
  if (tab === id) opened.current = true;
  return (
    <div id={`view-${id}`} role="tabpanel" aria-labelledby={`tab-${id}`} hidden={tab !== id}>
      {opened.current ? children : null}
    </div>
  );
}
