import './console.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import { bytesHex, hex4, hexDump, parseHexBytes, parseUint } from '../../lib/hex';
import { deviceKey, deviceName, isBootloader, type ResetResult, type UsbDev } from '../../types';
import { explain } from '../../lib/messages';
import { connectedUnit, unitText } from './unit';
import { Button, Card, ConfirmDialog, Empty, Field, Icon, Note, Panel, Scroll } from '../../ui';

export interface HistoryEntry {
  id: number;
  at: Date;
  dir: 'out' | 'in' | 'note';
  title: string;
  bytes?: number[];
  text?: string;
  error?: string;
}

type Add = (h: Omit<HistoryEntry, 'id' | 'at'>) => void;

export const CHECK_EVERY_MS = 2000;

export function ConsolePanel(props: {
  shown: boolean;
  flashing: boolean;
  target: UsbDev | null;
  devices: UsbDev[];
  history: HistoryEntry[];
  addHistory: Add;
  clearHistory: () => void;
}) {
  const { shown, flashing, target, devices, history, addHistory, clearHistory } = props;
  const [vid, setVid] = useState('8888');
  const [pid, setPid] = useState('');
  const [connected, setConnected] = useState<boolean | null>(null);
  const [connectedTo, setConnectedTo] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [connectMsg, setConnectMsg] = useState<{ ok: boolean; text: string } | null>(null);

  // The fields follow the selected target until the technician types their own; a new target resets that.
  const touched = useRef(false);
  const targetId = target ? `${target.serial}|${deviceKey(target)}` : '';
  useEffect(() => {
    touched.current = false;
  }, [targetId]);
  useEffect(() => {
    if (target && !touched.current) {
      setVid(hex4(target.vendor_id));
      setPid(hex4(target.product_id));
    }
  }, [targetId, target?.vendor_id, target?.product_id]);

  // Live state while the panel is shown; a flash owns the bus meanwhile.
  useEffect(() => {
    if (!shown || flashing) return;
    let stopped = false;
    const check = async () => {
      try {
        const ok = await invoke<boolean>('hid_check_device');
        if (!stopped) setConnected(ok);
      } catch {
        if (!stopped) setConnected(false);
      }
    };
    void check();
    const t = window.setInterval(check, CHECK_EVERY_MS);
    return () => {
      stopped = true;
      window.clearInterval(t);
    };
  }, [shown, flashing]);

  const act = async (name: string, body: () => Promise<void>) => {
    setBusy(name);
    try {
      await body();
    } finally {
      setBusy(null);
    }
  };

  const v = parseUint(vid, 0xffff, true);
  const p = parseUint(pid, 0xffff, true);

  const connect = () =>
    act('connect', async () => {
      if (!v.ok || !p.ok) return;
      try {
        // A live connection is kept whatever IDs are asked for: say so instead of naming the wrong unit.
        const kept = connected && connectedTo;
        const ok = await invoke<boolean>('hid_request_device', { vendorId: v.value, productId: p.value });
        setConnected(ok);
        const unit = ok ? (kept ? connectedTo : connectedUnit(v.value, p.value, devices)) : null;
        setConnectedTo(unit);
        setConnectMsg(
          ok
            ? {
                ok,
                text: kept
                  ? `Still connected to ${unit}. Disconnect first to connect another unit.`
                  : `Connected to ${unit}.`,
              }
            : { ok, text: `No device ${hex4(v.value)}:${hex4(p.value)} is attached.` },
        );
        addHistory({
          dir: 'note',
          title: `Connect ${hex4(v.value)}:${hex4(p.value)}`,
          text: ok ? `connected: ${unit}` : 'no such device',
        });
      } catch (e) {
        setConnected(false);
        setConnectedTo(null);
        setConnectMsg({ ok: false, text: errorText(e) });
        addHistory({ dir: 'note', title: `Connect ${hex4(v.value)}:${hex4(p.value)}`, error: errorText(e) });
      }
    });

  const disconnect = () =>
    act('disconnect', async () => {
      await invoke('hid_disconnect_device').catch(() => undefined);
      setConnected(false);
      setConnectedTo(null);
      setConnectMsg(null);
      addHistory({ dir: 'note', title: 'Disconnected' });
    });

  return (
    <Panel
      id="console"
      title="Connection console"
      icon="console"
      actions={
        <span class={'conn-state ' + (connected ? 'is-on' : 'is-off')} role="status">
          <span class="dot" aria-hidden="true" />
          {connected === null ? 'Checking…' : connected ? 'Connected' : 'Not connected'}
          {connected && connectedTo ? <span class="sr-only"> to {connectedTo}</span> : null}
        </span>
      }
    >
      <div class="console-grid">
        <div class="console-controls">
          <Card title="Connect by vendor and product ID">
            <p class="small muted">
              {target ? (
                <>
                  Selected target: {deviceName(target)}{' '}
                  {target.serial ? <span class="mono ident">{target.serial}</span> : null}{' '}
                  <span class="mono ident">
                    {hex4(target.vendor_id)}:{hex4(target.product_id)} at {deviceKey(target)}
                  </span>
                  {touched.current && (vid !== hex4(target.vendor_id) || pid !== hex4(target.product_id)) ? (
                    <>
                      {' '}
                      <a
                        href="#"
                        onClick={(e) => {
                          e.preventDefault();
                          touched.current = false;
                          setVid(hex4(target.vendor_id));
                          setPid(hex4(target.product_id));
                        }}
                      >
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
                  onInput={(e) => {
                    touched.current = true;
                    setVid(e.currentTarget.value);
                  }}
                />
              </Field>
              <Field label="PID (hex)" error={pid && !p.ok ? p.error : null}>
                <input
                  class="mono tiny"
                  aria-label="Product ID (hex)"
                  value={pid}
                  spellcheck={false}
                  onInput={(e) => {
                    touched.current = true;
                    setPid(e.currentTarget.value);
                  }}
                />
              </Field>
              <Button kind="primary" icon="link" busy={busy === 'connect'} disabled={!v.ok || !p.ok} onClick={connect}>
                Connect
              </Button>
              <Button icon="unlink" busy={busy === 'disconnect'} onClick={disconnect}>
                Disconnect
              </Button>
            </form>
            {connectMsg ? (
              connectMsg.ok ? (
                <Note kind="ok">{connectMsg.text}</Note>
              ) : (
                <p class="small bad-text" role="alert">
                  {explain(connectMsg.text).text}
                  {explain(connectMsg.text).known ? <span class="muted mono raw"> {connectMsg.text}</span> : null}
                </p>
              )
            ) : connected && connectedTo ? (
              <p class="small muted">Connected to {connectedTo}.</p>
            ) : null}
          </Card>
          <SendOutput addHistory={addHistory} disabled={!connected} />
          <ReceiveFeature addHistory={addHistory} disabled={!connected} />
          <Advanced target={target} flashing={flashing} addHistory={addHistory} />
        </div>
        <History history={history} clear={clearHistory} />
      </div>
    </Panel>
  );
}

function SendOutput({ addHistory, disabled }: { addHistory: Add; disabled: boolean }) {
  const [id, setId] = useState('0');
  const [data, setData] = useState('');
  const [busy, setBusy] = useState(false);
  const rid = parseUint(id, 255);
  const bytes = parseHexBytes(data);
  const send = async () => {
    if (!rid.ok || !bytes.ok) return;
    setBusy(true);
    try {
      await invoke('hid_send_report', { reportId: rid.value, data: bytes.value });
      addHistory({ dir: 'out', title: `Output report ${rid.value}`, bytes: bytes.value });
    } catch (e) {
      addHistory({ dir: 'out', title: `Output report ${rid.value}`, bytes: bytes.value, error: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Send an output report">
      <form
        class="form-row"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <Field label="Report ID" error={!rid.ok ? rid.error : null}>
          <input class="mono tiny" value={id} onInput={(e) => setId(e.currentTarget.value)} />
        </Field>
        <Field
          label="Bytes (hex)"
          wide
          error={!bytes.ok ? bytes.error : null}
          hint={bytes.ok ? `${bytes.value.length} bytes` : undefined}
        >
          <input
            class="mono"
            value={data}
            placeholder="a5 5a f8 00 16"
            spellcheck={false}
            onInput={(e) => setData(e.currentTarget.value)}
          />
        </Field>
        <Button icon="send" busy={busy} disabled={disabled || !rid.ok || !bytes.ok} onClick={send}>
          Send
        </Button>
      </form>
    </Card>
  );
}

function ReceiveFeature({ addHistory, disabled }: { addHistory: Add; disabled: boolean }) {
  const [id, setId] = useState('0');
  const [len, setLen] = useState('64');
  const [busy, setBusy] = useState(false);
  const rid = parseUint(id, 255);
  const n = parseUint(len, 65535);
  const receive = async () => {
    if (!rid.ok || !n.ok) return;
    setBusy(true);
    try {
      const bytes = await invoke<number[]>('hid_receive_feature_report', { reportId: rid.value, length: n.value });
      addHistory({ dir: 'in', title: `Feature report ${rid.value}`, bytes });
    } catch (e) {
      addHistory({ dir: 'in', title: `Feature report ${rid.value}`, error: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Receive a feature report">
      <form
        class="form-row"
        onSubmit={(e) => {
          e.preventDefault();
          void receive();
        }}
      >
        <Field label="Report ID" error={!rid.ok ? rid.error : null}>
          <input class="mono tiny" value={id} onInput={(e) => setId(e.currentTarget.value)} />
        </Field>
        <Field label="Length (bytes)" error={!n.ok ? n.error : null}>
          <input class="mono narrow" value={len} onInput={(e) => setLen(e.currentTarget.value)} />
        </Field>
        <Button icon="receive" busy={busy} disabled={disabled || !rid.ok || !n.ok} onClick={receive}>
          Receive
        </Button>
      </form>
    </Card>
  );
}

function Advanced({ target, flashing, addHistory }: { target: UsbDev | null; flashing: boolean; addHistory: Add }) {
  const [asking, setAsking] = useState(false);
  const [kind, setKind] = useState('feature');
  const [len, setLen] = useState('64');
  const [data, setData] = useState('');
  const [padTo, setPadTo] = useState('0');
  const [payloadLen, setPayloadLen] = useState('256');
  const [timeout, setTimeoutMs] = useState('9000');
  const [busy, setBusy] = useState<string | null>(null);
  const [reset, setReset] = useState<ResetResult | null>(null);
  const where = target ? { bus: target.bus, address: target.address } : null;
  const at = target ? ` @ ${deviceKey(target)}` : '';
  const n = parseUint(len, Number.MAX_SAFE_INTEGER);
  const bytes = parseHexBytes(data, 4096);
  const pad = parseUint(padTo, Number.MAX_SAFE_INTEGER);
  const pl = parseUint(payloadLen, Number.MAX_SAFE_INTEGER);
  const to = parseUint(timeout, 600000);

  const act = async (name: string, body: () => Promise<void>) => {
    setBusy(name);
    try {
      await body();
    } catch (e) {
      addHistory({ dir: 'note', title: name + at, error: errorText(e) });
    } finally {
      setBusy(null);
    }
  };

  return (
    <details class="card advanced">
      <summary>
        <Icon name="chevron" class="summary-chevron" />
        Advanced: one-shot reports and bootloader
      </summary>
      {!target ? (
        <Note kind="warn">Select a target device first; these commands address it by bus and address.</Note>
      ) : (
        <p class="muted small">
          These commands open {deviceName(target)} at bus {target.bus}, address {target.address} for one call each.
        </p>
      )}
      <div class="adv-grid">
        <div class="adv-block">
          <h3>Report</h3>
          <div class="form-row">
            <Field label="Type">
              <select value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
                <option value="input">input</option>
                <option value="output">output</option>
                <option value="feature">feature</option>
              </select>
            </Field>
            <Field label="Length" error={!n.ok ? n.error : null}>
              <input class="mono narrow" value={len} onInput={(e) => setLen(e.currentTarget.value)} />
            </Field>
            <Button
              icon="receive"
              busy={busy === 'get_report'}
              disabled={!where || !n.ok}
              onClick={() =>
                act('get_report', async () => {
                  const b = await invoke<number[]>('get_report', { ...where, kind, len: n.ok ? n.value : 0 });
                  addHistory({ dir: 'in', title: `get_report ${kind}${at}`, bytes: b });
                })
              }
            >
              Get
            </Button>
          </div>
          <div class="form-row">
            <Field label="Bytes (hex)" wide error={!bytes.ok ? bytes.error : null}>
              <input
                class="mono"
                value={data}
                spellcheck={false}
                placeholder="aa 00"
                onInput={(e) => setData(e.currentTarget.value)}
              />
            </Field>
            <Field label="Pad to" error={!pad.ok ? pad.error : null}>
              <input class="mono narrow" value={padTo} onInput={(e) => setPadTo(e.currentTarget.value)} />
            </Field>
            <Button
              icon="send"
              busy={busy === 'send_report'}
              disabled={!where || !bytes.ok || !pad.ok}
              onClick={() =>
                act('send_report', async () => {
                  if (!bytes.ok || !pad.ok) return;
                  const sent = await invoke<number>('send_report', {
                    ...where,
                    kind,
                    data: bytes.value,
                    padTo: pad.value,
                  });
                  addHistory({
                    dir: 'out',
                    title: `send_report ${kind}${at}`,
                    bytes: bytes.value,
                    text: `${sent} bytes transferred`,
                  });
                })
              }
            >
              Send
            </Button>
          </div>
          <Button
            icon="file"
            busy={busy === 'read_report_descriptor'}
            disabled={!where}
            onClick={() =>
              act('read_report_descriptor', async () => {
                const b = await invoke<number[]>('read_report_descriptor', { ...where });
                addHistory({ dir: 'in', title: `Report descriptor${at}`, bytes: b });
              })
            }
          >
            Read report descriptor
          </Button>
        </div>
        <div class="adv-block">
          <h3>Bootloader</h3>
          <div class="form-row">
            <Field label="Reset payload length" error={!pl.ok ? pl.error : null}>
              <input class="mono narrow" value={payloadLen} onInput={(e) => setPayloadLen(e.currentTarget.value)} />
            </Field>
            <Button
              kind="danger"
              icon="refresh"
              busy={busy === 'reset_to_boot'}
              disabled={!where || !pl.ok || flashing}
              onClick={() => setAsking(true)}
            >
              Restart into bootloader…
            </Button>
          </div>
          {asking && target ? (
            <ConfirmDialog
              id="confirm-reset"
              title="Restart this controller into its bootloader?"
              yes="Restart into bootloader"
              yesIcon="refresh"
              yesKind="danger"
              onNo={() => setAsking(false)}
              onYes={() => {
                setAsking(false);
                void act('reset_to_boot', async () => {
                  const r = await invoke<ResetResult>('reset_to_boot', {
                    ...where,
                    payloadLen: pl.ok ? pl.value : 256,
                  });
                  setReset(r);
                  addHistory({
                    dir: 'note',
                    title: `reset_to_boot${at}`,
                    bytes: r.resp_head,
                    text: r.ack ? 'acknowledged (0x55)' : 'no acknowledgement',
                  });
                });
              }}
            >
              <p>
                <strong>{unitText(target)}</strong>
              </p>
              <p>
                {isBootloader(target)
                  ? 'This device already is a bootloader; the request goes to it all the same.'
                  : 'It stops working as an audio controller and waits as a bootloader (0000:2244) at a new address until it is flashed: flashing it is what brings it back into application mode.'}
              </p>
            </ConfirmDialog>
          ) : null}
          {reset ? (
            <dl class="kv small">
              <dt>Sent</dt>
              <dd>{reset.sent_len} bytes</dd>
              <dt>Set report</dt>
              <dd>{reset.set_ok ? 'ok' : <span class="error-text">{reset.set_err}</span>}</dd>
              <dt>Get report</dt>
              <dd>{reset.get_ok ? 'ok' : <span class="error-text">{reset.get_err}</span>}</dd>
              <dt>Answer</dt>
              <dd class="mono">{bytesHex(reset.resp_head) || '—'}</dd>
              <dt>Acknowledged</dt>
              <dd>{reset.ack ? 'yes (0x55)' : 'no'}</dd>
            </dl>
          ) : null}
          <div class="form-row">
            <Field label="Wait up to (ms)" error={!to.ok ? to.error : null}>
              <input class="mono narrow" value={timeout} onInput={(e) => setTimeoutMs(e.currentTarget.value)} />
            </Field>
            <Button
              icon="clock"
              busy={busy === 'wait_for_boot'}
              disabled={!to.ok}
              onClick={() =>
                act('wait_for_boot', async () => {
                  const known = target ? [deviceKey(target)] : [];
                  const d = await invoke<UsbDev | null>('wait_for_boot', { known, timeoutMs: to.ok ? to.value : 9000 });
                  addHistory({
                    dir: 'note',
                    title: 'wait_for_boot',
                    text: d
                      ? `bootloader found: ${deviceName(d)} ${hex4(d.vendor_id)}:${hex4(d.product_id)} at bus ${d.bus} addr ${d.address}`
                      : 'no bootloader appeared in time',
                  });
                })
              }
            >
              Wait for bootloader
            </Button>
          </div>
          <p class="muted small">
            The wait passes over the target's own address for 1.5 s, so a bootloader that appears elsewhere is taken
            first.
          </p>
        </div>
      </div>
    </details>
  );
}

function History({ history, clear }: { history: HistoryEntry[]; clear: () => void }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView({ block: 'nearest' }), [history.length]);
  return (
    <Card
      class="history"
      title={
        <span class="row-between">
          History
          <Button kind="quiet" icon="trash" disabled={history.length === 0} onClick={clear}>
            Clear
          </Button>
        </span>
      }
    >
      {history.length === 0 ? (
        <Empty icon="console">Exchanges appear here as hex dumps.</Empty>
      ) : (
        <ol class="history-list" aria-live="polite">
          {history.map((h) => (
            <li key={h.id} class={'h-item h-' + h.dir + (h.error ? ' h-error' : '')}>
              <div class="h-head">
                <Icon name={h.dir === 'out' ? 'send' : h.dir === 'in' ? 'receive' : 'info'} />
                <strong>{h.title}</strong>
                {h.bytes ? <span class="muted small">{h.bytes.length} bytes</span> : null}
                <span class="muted small h-time">{h.at.toLocaleTimeString()}</span>
              </div>
              {h.text ? <div class="small">{h.text}</div> : null}
              {h.error ? (
                <div class="small">
                  {explain(h.error).known ? <div class="bad-text">{explain(h.error).text}</div> : null}
                  <div class="error-text raw">{h.error}</div>
                </div>
              ) : null}
              {h.bytes && h.bytes.length > 0 ? (
                <Scroll label={`${h.title}: ${h.bytes.length} bytes`}>
                  <pre class="hex dump">{hexDump(h.bytes, 8)}</pre>
                </Scroll>
              ) : null}
            </li>
          ))}
        </ol>
      )}
      <div ref={end} />
    </Card>
  );
}
