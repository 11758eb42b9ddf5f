import './console.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ConsoleLink } from '../../hooks/useConsoleLink';
import { useAction } from '../../hooks/useAction';
import type { HeldLink } from '../../lib/held';
import { hex4, parseUint } from '../../lib/hex';
import { useLang, useTexts } from '../../lib/i18n';
import { explain } from '../../lib/messages';
import { unitIdent } from '../../lib/unit';
import { deviceKey, type UsbDev } from '../../types';
import { Button, Card, Field, Note, Panel } from '../../ui';
import { Advanced } from './advanced';
import { History, type AddHistory, type HistoryEntry } from './history';
import { SendOutput, ReceiveFeature } from './reports';
import { CONSOLE_TEXTS } from './texts';
import { connectedUnit } from './unit';

export type { HistoryEntry } from './history';

export function ConsolePanel(props: {
  flashing: boolean;
  target: UsbDev | null;
  devices: UsbDev[];
  link: ConsoleLink;
  history: HistoryEntry[];
  addHistory: AddHistory;
  clearHistory: () => void;
}) {
  const { target, link, addHistory } = props;
  const { connected, held } = link;
  const tx = useTexts(CONSOLE_TEXTS);
  return (
    <Panel
      id="console"
      title={tx.title}
      icon="console"
      actions={
        <span class={'conn-state ' + (connected ? 'is-on' : 'is-off')} role="status">
          <span class="dot" aria-hidden="true" />
          {connected === null ? tx.checking : connected ? tx.connected : tx.notConnected}
          {connected && held ? <span class="sr-only">{tx.toUnit(held.unit)}</span> : null}
        </span>
      }
    >
      <div class="console-grid">
        <div class="console-controls">
          <ConnectCard target={target} devices={props.devices} link={link} addHistory={addHistory} />
          <SendOutput addHistory={addHistory} disabled={!connected} />
          <ReceiveFeature addHistory={addHistory} disabled={!connected} />
          <Advanced target={target} flashing={props.flashing} addHistory={addHistory} held={held} />
        </div>
        <History history={props.history} clear={props.clearHistory} />
      </div>
    </Panel>
  );
}

function ConnectCard(props: { target: UsbDev | null; devices: UsbDev[]; link: ConsoleLink; addHistory: AddHistory }) {
  const { target, devices, link, addHistory } = props;
  const [vid, setVid] = useState('8888');
  const [pid, setPid] = useState('');
  const [msg, setMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const act = useAction();
  const lang = useLang();
  const tx = CONSOLE_TEXTS.of(lang);

  // The fields follow the selected target until the technician types their own; a new target resets that.
  const touched = useRef(false);
  const targetId = target ? `${target.serial}|${deviceKey(target)}` : '';
  const targetVid = target?.vendor_id;
  const targetPid = target?.product_id;
  useEffect(() => {
    touched.current = false;
    if (targetVid !== undefined && targetPid !== undefined) {
      setVid(hex4(targetVid));
      setPid(hex4(targetPid));
    }
  }, [targetId, targetVid, targetPid]);

  const v = parseUint(vid, 0xffff, true, lang);
  const p = parseUint(pid, 0xffff, true, lang);
  const ids = v.ok && p.ok ? `${hex4(v.value)}:${hex4(p.value)}` : '';

  const connect = () =>
    act.run('connect', async () => {
      if (!v.ok || !p.ok) return;
      // A live connection is kept whatever IDs are asked for: say so instead of naming the wrong unit.
      const kept = link.held;
      try {
        const unit = kept?.unit ?? connectedUnit(v.value, p.value, devices, lang);
        const ok = await link.connect({ vendorId: v.value, productId: p.value, unit });
        setMsg(
          !ok
            ? { ok, text: tx.noSuchDevice(ids) }
            : kept
              ? { ok, text: tx.stillConnected(unit) }
              : { ok, text: tx.connectedTo(unit) },
        );
        addHistory({
          dir: 'note',
          title: tx.connectTitle(ids),
          text: ok ? tx.connectedNote(unit) : tx.noSuchDeviceNote,
        });
      } catch (e) {
        setMsg({ ok: false, text: String(e) });
        addHistory({ dir: 'note', title: tx.connectTitle(ids), error: String(e) });
      }
    });
  const disconnect = () =>
    act.run('disconnect', async () => {
      await link.disconnect();
      setMsg(null);
      addHistory({ dir: 'note', title: tx.disconnected });
    });
  const takeTargetIds = (t: UsbDev) => {
    touched.current = false;
    setVid(hex4(t.vendor_id));
    setPid(hex4(t.product_id));
  };
  const typed = (set: (s: string) => void) => (e: { currentTarget: HTMLInputElement }) => {
    touched.current = true;
    set(e.currentTarget.value);
  };
  const id = target ? unitIdent(target, null, lang) : null;

  return (
    <Card title={tx.connectCard}>
      <p class="small muted">
        {target && id ? (
          <>
            {tx.selected} {id.name} {id.serial ? <span class="mono ident">{id.serial}</span> : null}{' '}
            <span class="mono ident">
              {id.ids} · {id.place}
            </span>
            {touched.current && (vid !== hex4(target.vendor_id) || pid !== hex4(target.product_id)) ? (
              <>
                {' '}
                <a href="#" onClick={(e) => (e.preventDefault(), takeTargetIds(target))}>
                  {tx.useItsIds}
                </a>
              </>
            ) : null}
          </>
        ) : (
          tx.noTarget
        )}
      </p>
      <form
        class="form-row"
        onSubmit={(e) => {
          e.preventDefault();
          void connect();
        }}
      >
        <Field label={tx.vidHex} error={vid && !v.ok ? v.error : null}>
          <input class="mono tiny" aria-label={tx.vidLabel} value={vid} spellcheck={false} onInput={typed(setVid)} />
        </Field>
        <Field label={tx.pidHex} error={pid && !p.ok ? p.error : null}>
          <input class="mono tiny" aria-label={tx.pidLabel} value={pid} spellcheck={false} onInput={typed(setPid)} />
        </Field>
        <Button kind="primary" icon="link" busy={act.busy === 'connect'} disabled={!v.ok || !p.ok} onClick={connect}>
          {tx.connect}
        </Button>
        <Button icon="unlink" busy={act.busy === 'disconnect'} onClick={disconnect}>
          {tx.disconnect}
        </Button>
      </form>
      <ConnectNote msg={msg} held={link.connected ? link.held : null} />
    </Card>
  );
}

/** How the last connect went, or which unit the live link holds. */
function ConnectNote({ msg, held }: { msg: { ok: boolean; text: string } | null; held: HeldLink | null }) {
  const lang = useLang();
  if (!msg) return held ? <p class="small muted">{CONSOLE_TEXTS.of(lang).connectedTo(held.unit)}</p> : null;
  if (msg.ok) return <Note kind="ok">{msg.text}</Note>;
  const e = explain(msg.text, lang);
  return (
    <p class="small bad-text" role="alert">
      {e.text}
      {e.known ? <span class="muted mono raw"> {msg.text}</span> : null}
    </p>
  );
}
