import './flash.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { HeldLink } from '../../lib/held';
import { useLang, type Lang } from '../../lib/i18n';
import { LIB_TEXTS } from '../../lib/texts';
import type { Tab } from '../../tabs';
import type { FlashOptions, MvaInfo, UsbDev } from '../../types';
import { Button, Empty, Panel } from '../../ui';
import type { Firmware } from '../firmware/source';
import { ConfirmCancel, ConfirmFlash } from './confirm';
import type { FlashRun } from './phase';
import { heldRefusal, refusal } from './readiness';
import type { FlashJob } from './record';
import { RunView } from './run';
import { Options, WhatWhere } from './setup';
import { FLASH_TEXTS } from './texts';

type Start = (unit: UsbDev, firmware: Firmware, options: FlashOptions) => void;

const NO_OPTIONS: FlashOptions = { dry_run: false, allow_flashboot: false, ignore_flags: false };

export function FlashPanel(props: {
  target: UsbDev | null;
  /** The unit's serial, also while it sits in its serial-less bootloader. */
  targetSerial: string | null;
  goneText: string;
  firmware: Firmware | null;
  run: FlashRun | null;
  job: FlashJob | null;
  flashing: boolean;
  /** The Connection console's open link, which keeps the flash out of its device. */
  held: HeldLink | null;
  onDisconnect: () => Promise<void>;
  onStart: Start;
  onCancel: () => Promise<void>;
  onGo: (t: Tab) => void;
  onReinspect: () => void;
}) {
  const { target, firmware, run, job, flashing, onGo } = props;
  const [options, setOptions] = useState<FlashOptions>(NO_OPTIONS);
  const [confirming, setConfirming] = useState(false);
  const [askCancel, setAskCancel] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const lang = useLang();
  const tx = FLASH_TEXTS.of(lang);
  const info = firmware?.info ?? null;
  const refused = info ? refusal(info, options, lang) : null;
  const held = heldRefusal(props.held, target, lang);
  const ready = !!target && !!info && !flashing && !refused && !held;
  const why = whyText({ flashing, target, firmware, info, refused, held, dry: options.dry_run }, lang);

  // The rehearsal box unticks after every run.
  const { headingRef, outcomeRef } = useFocusFollowsFlash(flashing, () => {
    setCancelling(false);
    setAskCancel(false);
    setOptions((o) => ({ ...o, dry_run: false }));
  });

  const begin = () => {
    if (!target || !firmware || !ready) return;
    setConfirming(false);
    props.onStart(target, firmware, options);
  };
  const cancel = async () => {
    setAskCancel(false);
    setCancelling(true);
    await props.onCancel();
  };

  return (
    <Panel
      id="flash"
      title={tx.title}
      icon="bolt"
      actions={
        flashing ? (
          <Button kind="danger" icon="stop" busy={cancelling} onClick={() => setAskCancel(true)}>
            {cancelling ? tx.cancelling : tx.cancel}
          </Button>
        ) : null
      }
    >
      {askCancel && flashing ? <ConfirmCancel onYes={() => void cancel()} onNo={() => setAskCancel(false)} /> : null}
      {confirming && target && info && firmware ? (
        <ConfirmFlash
          target={target}
          serial={props.targetSerial}
          firmware={firmware}
          info={info}
          options={options}
          onYes={begin}
          onNo={() => setConfirming(false)}
        />
      ) : null}
      {run && job ? (
        <RunView
          run={run}
          job={job}
          info={info}
          flashing={flashing}
          outcomeRef={outcomeRef}
          headingRef={headingRef}
          again={{ ready, why, onAgain: () => setConfirming(true) }}
          onReinspect={() => {
            props.onReinspect();
            onGo('firmware');
          }}
        />
      ) : null}
      {flashing ? null : (
        <section class="setup" aria-labelledby="setup-title">
          <h2 id="setup-title" class={run ? 'section-title' : 'sr-only'}>
            {run ? tx.nextFlash : tx.setUp}
          </h2>
          <div class="flash-setup">
            <WhatWhere
              target={target}
              serial={props.targetSerial}
              goneText={props.goneText}
              firmware={firmware}
              onGo={onGo}
            />
            <Options options={options} onChange={setOptions} />
          </div>
          <GoRow
            ready={ready}
            why={why}
            bad={!!(refused || held)}
            dry={options.dry_run}
            held={!!held}
            onGo={() => setConfirming(true)}
            onDisconnect={props.onDisconnect}
          />
        </section>
      )}
      {!run ? <Empty icon="bolt">{tx.emptyRun}</Empty> : null}
    </Panel>
  );
}

/**
 * Focus follows the flash: to the progress heading when it starts (never to Cancel,
 * where a stray Enter would stop it), to the outcome when it ends.
 */
function useFocusFollowsFlash(flashing: boolean, onEnd: () => void) {
  const headingRef = useRef<HTMLHeadingElement>(null);
  const outcomeRef = useRef<HTMLElement>(null);
  const ended = useRef(onEnd);
  ended.current = onEnd;
  const was = useRef(flashing);
  useEffect(() => {
    if (flashing && !was.current) headingRef.current?.focus();
    if (!flashing && was.current) {
      ended.current();
      outcomeRef.current?.focus();
    }
    was.current = flashing;
  }, [flashing]);
  return { headingRef, outcomeRef };
}

/** The main button, why it can or cannot be pressed, and the way out when the console holds the unit. */
function GoRow(props: {
  ready: boolean;
  why: string;
  bad: boolean;
  dry: boolean;
  held: boolean;
  onGo: () => void;
  onDisconnect: () => Promise<void>;
}) {
  const lang = useLang();
  const tx = FLASH_TEXTS.of(lang);
  return (
    <div class="flash-go">
      <Button kind="primary" icon="bolt" disabled={!props.ready} onClick={props.onGo} aria-describedby="flash-why">
        {props.dry ? tx.startDry : tx.write}
      </Button>
      <span id="flash-why" class={'small ' + (props.bad ? 'bad-text' : 'muted')}>
        {props.why}
      </span>
      {props.held ? (
        <Button icon="unlink" onClick={() => void props.onDisconnect()}>
          {LIB_TEXTS.of(lang).disconnectConsole}
        </Button>
      ) : null}
    </div>
  );
}

function whyText(
  s: {
    flashing: boolean;
    target: UsbDev | null;
    firmware: Firmware | null;
    info: MvaInfo | null;
    refused: string | null;
    held: string | null;
    dry: boolean;
  },
  lang: Lang,
): string {
  const t = FLASH_TEXTS.of(lang);
  if (s.flashing) return t.whyRunning;
  if (!s.target) return t.whyTarget;
  if (!s.firmware) return t.whyFirmware;
  if (!s.info) return t.whyUninspected;
  if (s.refused) return s.refused;
  if (s.held) return s.held;
  return s.dry ? t.whyDry : t.whyConfirm;
}
