// Reports over the console's connected device.

import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { useAction } from '../../hooks/useAction';
import { parseHexBytes, parseUint } from '../../lib/hex';
import { useLang } from '../../lib/i18n';
import { Button, Card, Field } from '../../ui';
import type { AddHistory } from './history';
import { CONSOLE_TEXTS } from './texts';

export function SendOutput({ addHistory, disabled }: { addHistory: AddHistory; disabled: boolean }) {
  const [id, setId] = useState('0');
  const [data, setData] = useState('');
  const lang = useLang();
  const tx = CONSOLE_TEXTS.of(lang);
  const rid = parseUint(id, 255, false, lang);
  const bytes = parseHexBytes(data, Infinity, lang);
  const title = tx.outputReport(rid.ok ? String(rid.value) : id);
  const act = useAction((error) => addHistory({ dir: 'out', title, bytes: bytes.ok ? bytes.value : [], error }));
  const send = () =>
    act.run('send', async () => {
      if (!rid.ok || !bytes.ok) return;
      await invoke('hid_send_report', { reportId: rid.value, data: bytes.value });
      addHistory({ dir: 'out', title, bytes: bytes.value });
    });
  return (
    <Card title={tx.sendOutput}>
      <form
        class="form-row"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <Field label={tx.reportId} error={!rid.ok ? rid.error : null}>
          <input class="mono tiny" value={id} onInput={(e) => setId(e.currentTarget.value)} />
        </Field>
        <Field
          label={tx.bytesHex}
          wide
          error={!bytes.ok ? bytes.error : null}
          hint={bytes.ok ? tx.nBytes(bytes.value.length) : undefined}
        >
          <input
            class="mono"
            value={data}
            placeholder="a5 5a f8 00 16"
            spellcheck={false}
            onInput={(e) => setData(e.currentTarget.value)}
          />
        </Field>
        <Button icon="send" busy={!!act.busy} disabled={disabled || !rid.ok || !bytes.ok} onClick={send}>
          {tx.send}
        </Button>
      </form>
    </Card>
  );
}

export function ReceiveFeature({ addHistory, disabled }: { addHistory: AddHistory; disabled: boolean }) {
  const [id, setId] = useState('0');
  const [len, setLen] = useState('64');
  const lang = useLang();
  const tx = CONSOLE_TEXTS.of(lang);
  const rid = parseUint(id, 255, false, lang);
  const n = parseUint(len, 65535, false, lang);
  const title = tx.featureReport(rid.ok ? String(rid.value) : id);
  const act = useAction((error) => addHistory({ dir: 'in', title, error }));
  const receive = () =>
    act.run('receive', async () => {
      if (!rid.ok || !n.ok) return;
      const bytes = await invoke<number[]>('hid_receive_feature_report', { reportId: rid.value, length: n.value });
      addHistory({ dir: 'in', title, bytes });
    });
  return (
    <Card title={tx.receiveFeature}>
      <form
        class="form-row"
        onSubmit={(e) => {
          e.preventDefault();
          void receive();
        }}
      >
        <Field label={tx.reportId} error={!rid.ok ? rid.error : null}>
          <input class="mono tiny" value={id} onInput={(e) => setId(e.currentTarget.value)} />
        </Field>
        <Field label={tx.lengthBytes} error={!n.ok ? n.error : null}>
          <input class="mono narrow" value={len} onInput={(e) => setLen(e.currentTarget.value)} />
        </Field>
        <Button icon="receive" busy={!!act.busy} disabled={disabled || !rid.ok || !n.ok} onClick={receive}>
          {tx.receive}
        </Button>
      </form>
    </Card>
  );
}
