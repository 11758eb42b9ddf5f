// One-shot reports and the bootloader: each call opens the target by bus and
// address for itself, except where the console's own link already holds it.

import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { useAction } from '../../hooks/useAction';
import { heldHere, holds, type HeldLink } from '../../lib/held';
import { bytesHex, parseHexBytes, parseUint } from '../../lib/hex';
import { useLang, useTexts, type Lang } from '../../lib/i18n';
import { LIB_TEXTS } from '../../lib/texts';
import { unitIdent } from '../../lib/unit';
import { deviceKey, isBootloader, type ResetResult, type UsbDev } from '../../types';
import { Button, ConfirmDialog, Field, Icon, Note } from '../../ui';
import type { AddHistory } from './history';
import { CONSOLE_TEXTS } from './texts';

type Where = { bus: number; address: number };

interface BlockProps {
  target: UsbDev | null;
  where: Where | null;
  at: string;
  addHistory: AddHistory;
  held: HeldLink | null;
  lang: Lang;
}

export function Advanced(props: {
  target: UsbDev | null;
  flashing: boolean;
  addHistory: AddHistory;
  held: HeldLink | null;
}) {
  const { target } = props;
  const lang = useLang();
  const tx = CONSOLE_TEXTS.of(lang);
  const where = target ? { bus: target.bus, address: target.address } : null;
  const at = target ? ` @ ${deviceKey(target)}` : '';
  const block = { target, where, at, addHistory: props.addHistory, held: props.held, lang };
  const id = target ? unitIdent(target, null, lang) : null;
  return (
    <details class="card advanced">
      <summary>
        <Icon name="chevron" class="summary-chevron" />
        {tx.advanced}
      </summary>
      {!id ? (
        <Note kind="warn">{tx.selectFirst}</Note>
      ) : holds(props.held, target) ? (
        <p class="muted small">{tx.heldByConsole(id.name)}</p>
      ) : (
        <p class="muted small">{tx.oneCallEach(id.name, id.place)}</p>
      )}
      <div class="adv-grid">
        <ReportBlock {...block} />
        <BootBlock {...block} flashing={props.flashing} />
      </div>
    </details>
  );
}

/** A failed one-shot into the history, saying so when the holder is this window's console. */
function useOneShot(p: BlockProps) {
  return useAction((error, name: string) =>
    p.addHistory({
      dir: 'note',
      title: name + p.at,
      error,
      text: heldHere(error, p.held, p.target) ? LIB_TEXTS.of(p.lang).heldHere : undefined,
    }),
  );
}

function ReportBlock(p: BlockProps) {
  const { where, at, addHistory, lang } = p;
  const tx = CONSOLE_TEXTS.of(lang);
  const [kind, setKind] = useState('feature');
  const [len, setLen] = useState('64');
  const [data, setData] = useState('');
  const [padTo, setPadTo] = useState('0');
  const act = useOneShot(p);
  const n = parseUint(len, Number.MAX_SAFE_INTEGER, false, lang);
  const bytes = parseHexBytes(data, 4096, lang);
  const pad = parseUint(padTo, Number.MAX_SAFE_INTEGER, false, lang);
  // The console's claim keeps a second open out; its link carries feature reads and output reports.
  const viaLink = holds(p.held, p.target);
  const via = viaLink ? tx.viaLink : '';

  const get = () =>
    act.run('get_report', async () => {
      const count = Math.min(4096, Math.max(1, n.ok ? n.value : 0));
      const b =
        viaLink && kind === 'feature'
          ? await invoke<number[]>('hid_receive_feature_report', { reportId: 0, length: count })
          : await invoke<number[]>('get_report', { ...where, kind, len: n.ok ? n.value : 0 });
      addHistory({ dir: 'in', title: `get_report ${kind}${at}${viaLink && kind === 'feature' ? via : ''}`, bytes: b });
    });
  const send = () =>
    act.run('send_report', async () => {
      if (!bytes.ok || !pad.ok) return;
      let sent: number;
      if (viaLink && kind === 'output') {
        const size = Math.min(4096, Math.max(pad.value, bytes.value.length, 1));
        const padded = [...bytes.value, ...Array<number>(size - bytes.value.length).fill(0)];
        await invoke('hid_send_report', { reportId: 0, data: padded });
        sent = size;
      } else {
        sent = await invoke<number>('send_report', { ...where, kind, data: bytes.value, padTo: pad.value });
      }
      addHistory({
        dir: 'out',
        title: `send_report ${kind}${at}${viaLink && kind === 'output' ? via : ''}`,
        bytes: bytes.value,
        text: tx.transferred(sent),
      });
    });
  const descriptor = () =>
    act.run('read_report_descriptor', async () => {
      const b = await invoke<number[]>('read_report_descriptor', { ...where });
      addHistory({ dir: 'in', title: tx.descriptorTitle(at), bytes: b });
    });

  return (
    <div class="adv-block">
      <h3>{tx.report}</h3>
      <div class="form-row">
        <Field label={tx.type}>
          <select value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
            <option value="input">input</option>
            <option value="output">output</option>
            <option value="feature">feature</option>
          </select>
        </Field>
        <Field label={tx.length} error={!n.ok ? n.error : null}>
          <input class="mono narrow" value={len} onInput={(e) => setLen(e.currentTarget.value)} />
        </Field>
        <Button icon="receive" busy={act.busy === 'get_report'} disabled={!where || !n.ok} onClick={get}>
          {tx.get}
        </Button>
      </div>
      <div class="form-row">
        <Field label={tx.bytesHex} wide error={!bytes.ok ? bytes.error : null}>
          <input
            class="mono"
            value={data}
            spellcheck={false}
            placeholder="aa 00"
            onInput={(e) => setData(e.currentTarget.value)}
          />
        </Field>
        <Field label={tx.padTo} error={!pad.ok ? pad.error : null}>
          <input class="mono narrow" value={padTo} onInput={(e) => setPadTo(e.currentTarget.value)} />
        </Field>
        <Button icon="send" busy={act.busy === 'send_report'} disabled={!where || !bytes.ok || !pad.ok} onClick={send}>
          {tx.send}
        </Button>
      </div>
      <Button icon="file" busy={act.busy === 'read_report_descriptor'} disabled={!where} onClick={descriptor}>
        {tx.readDescriptor}
      </Button>
    </div>
  );
}

function BootBlock(p: BlockProps & { flashing: boolean }) {
  const { target, where, at, addHistory, lang } = p;
  const tx = CONSOLE_TEXTS.of(lang);
  const [asking, setAsking] = useState(false);
  const [payloadLen, setPayloadLen] = useState('256');
  const [timeout, setTimeoutMs] = useState('9000');
  const [reset, setReset] = useState<ResetResult | null>(null);
  const act = useOneShot(p);
  const pl = parseUint(payloadLen, Number.MAX_SAFE_INTEGER, false, lang);
  const to = parseUint(timeout, 600000, false, lang);

  const restart = () => {
    setAsking(false);
    void act.run('reset_to_boot', async () => {
      const r = await invoke<ResetResult>('reset_to_boot', { ...where, payloadLen: pl.ok ? pl.value : 256 });
      setReset(r);
      addHistory({
        dir: 'note',
        title: `reset_to_boot${at}`,
        bytes: r.resp_head,
        text: r.ack ? tx.acknowledged : tx.noAck,
      });
    });
  };
  const wait = () =>
    act.run('wait_for_boot', async () => {
      const known = target ? [deviceKey(target)] : [];
      const d = await invoke<UsbDev | null>('wait_for_boot', { known, timeoutMs: to.ok ? to.value : 9000 });
      addHistory({
        dir: 'note',
        title: 'wait_for_boot',
        text: d ? tx.bootFound(unitIdent(d, null, lang).text) : tx.noBoot,
      });
    });

  return (
    <div class="adv-block">
      <h3>{tx.bootloader}</h3>
      <div class="form-row">
        <Field label={tx.payloadLength} error={!pl.ok ? pl.error : null}>
          <input class="mono narrow" value={payloadLen} onInput={(e) => setPayloadLen(e.currentTarget.value)} />
        </Field>
        <Button
          kind="danger"
          icon="refresh"
          busy={act.busy === 'reset_to_boot'}
          disabled={!where || !pl.ok || p.flashing}
          onClick={() => setAsking(true)}
        >
          {tx.restart}
        </Button>
      </div>
      {asking && target ? (
        <ConfirmDialog
          id="confirm-reset"
          title={tx.restartTitle}
          yes={tx.restartYes}
          yesIcon="refresh"
          yesKind="danger"
          onNo={() => setAsking(false)}
          onYes={restart}
        >
          <p>
            <strong>{unitIdent(target, null, lang).text}</strong>
          </p>
          <p>{isBootloader(target) ? tx.alreadyBoot : tx.restartText}</p>
        </ConfirmDialog>
      ) : null}
      {reset ? <ResetAnswer r={reset} /> : null}
      <div class="form-row">
        <Field label={tx.waitUpTo} error={!to.ok ? to.error : null}>
          <input class="mono narrow" value={timeout} onInput={(e) => setTimeoutMs(e.currentTarget.value)} />
        </Field>
        <Button icon="clock" busy={act.busy === 'wait_for_boot'} disabled={!to.ok} onClick={wait}>
          {tx.waitBoot}
        </Button>
      </div>
      <p class="muted small">{tx.waitNote}</p>
    </div>
  );
}

function ResetAnswer({ r }: { r: ResetResult }) {
  const tx = useTexts(CONSOLE_TEXTS);
  return (
    <dl class="kv small">
      <dt>{tx.sent}</dt>
      <dd>{tx.nBytes(r.sent_len)}</dd>
      <dt>{tx.setReport}</dt>
      <dd>{r.set_ok ? tx.ok : <span class="error-text">{r.set_err}</span>}</dd>
      <dt>{tx.getReport}</dt>
      <dd>{r.get_ok ? tx.ok : <span class="error-text">{r.get_err}</span>}</dd>
      <dt>{tx.answer}</dt>
      <dd class="mono">{bytesHex(r.resp_head) || '—'}</dd>
      <dt>{tx.acked}</dt>
      <dd>{r.ack ? tx.yesAck : tx.no}</dd>
    </dl>
  );
}
