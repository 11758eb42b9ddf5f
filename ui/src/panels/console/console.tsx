import './console.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ConsoleLink } from '../../hooks/useConsoleLink';
import { useAction } from '../../hooks/useAction';
import { hex4, parseUint } from '../../lib/hex';
import { explain } from '../../lib/messages';
import { unitIdent } from '../../lib/unit';
import { deviceKey, type UsbDev } from '../../types';
import { Button, Card, Field, Note, Panel } from '../../ui';
import { Advanced } from './advanced';
import { History, type AddHistory, type HistoryEntry } from './history';
import { SendOutput, ReceiveFeature } from './reports';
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
  return (
    <Panel
      id="console"
      title="Connection console"
      icon="console"
      actions={
        <span class={'conn-state ' + (connected ? 'is-on' : 'is-off')} role="status">
          <span class="dot" aria-hidden="true" />
          {connected === null ? 'Checking…' : connected ? 'Connected' : 'Not connected'}
          {connected && held ? <span class="sr-only"> to {held.unit}</span> : null}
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

  const v = parseUint(vid, 0xffff, true);
  const p = parseUint(pid, 0xffff, true);
  const ids = v.ok && p.ok ? `${hex4(v.value)}:${hex4(p.value)}` : '';

  const connect = () =>
    act.run('connect', async () => {
      if (!v.ok || !p.ok) return;
      // A live connection is kept whatever IDs are asked for: say so instead of naming the wrong unit.
      const kept = link.held;
      try {
        const unit = kept?.unit ?? connectedUnit(v.value, p.value, devices);
        const ok = await link.connect({ vendorId: v.value, productId: p.value, unit });
        setMsg(
          !ok
            ? { ok, text: `No device ${ids} is attached.` }
            : kept
              ? { ok, text: `Still connected to ${unit}. Disconnect first to connect another unit.` }
              : { ok, text: `Connected to ${unit}.` },
        );
        addHistory({ dir: 'note', title: `Connect ${ids}`, text: ok ? `connected: ${unit}` : 'no such device' });
      } catch (e) {
        setMsg({ ok: false, text: String(e) });
        addHistory({ dir: 'note', title: `Connect ${ids}`, error: String(e) });
      }
    });
  const disconnect = () =>
    act.run('disconnect', async () => {
      await link.disconnect();
      setMsg(null);
      addHistory({ dir: 'note', title: 'Disconnected' });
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
  const id = target ? unitIdent(target) : null;

  return (
    <Card title="Connect by vendor and product ID">
      <p class="small muted">
        {target && id ? (
          <>
            Selected target: {id.name} {id.serial ? <span class="mono ident">{id.serial}</span> : null}{' '}
            <span class="mono ident">
              {id.ids} at {id.at}
            </span>
            {touched.current && (vid !== hex4(target.vendor_id) || pid !== hex4(target.product_id)) ? (
              <>
                {' '}
                <a href="#" onClick={(e) => (e.preventDefault(), takeTargetIds(target))}>
                  Use its IDs
                </a>
              </>
            ) : null}
          </>
        ) : (
          'No target selected: enter the IDs of the device to connect.'
        )}
      </p>
      <form
        class="form-row"
        onSubmit={(e) => {
          e.preventDefault();
          void connect();
        }}
      >
        <Field label="VID (hex)" error={vid && !v.ok ? v.error : null}>
          <input
            class="mono tiny"
            aria-label="Vendor ID (hex)"
            value={vid}
            spellcheck={false}
            onInput={typed(setVid)}
          />
        </Field>
        <Field label="PID (hex)" error={pid && !p.ok ? p.error : null}>
          <input
            class="mono tiny"
            aria-label="Product ID (hex)"
            value={pid}
            spellcheck={false}
            onInput={typed(setPid)}
          />
        </Field>
        <Button kind="primary" icon="link" busy={act.busy === 'connect'} disabled={!v.ok || !p.ok} onClick={connect}>
          Connect
        </Button>
        <Button icon="unlink" busy={act.busy === 'disconnect'} onClick={disconnect}>
          Disconnect
        </Button>
      </form>
      {msg ? (
        msg.ok ? (
          <Note kind="ok">{msg.text}</Note>
        ) : (
          <p class="small bad-text" role="alert">
            {explain(msg.text).text}
            {explain(msg.text).known ? <span class="muted mono raw"> {msg.text}</span> : null}
          </p>
        )
      ) : link.connected && link.held ? (
        <p class="small muted">Connected to {link.held.unit}.</p>
      ) : null}
    </Card>
  );
}
