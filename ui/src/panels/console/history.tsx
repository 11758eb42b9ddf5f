import { useEffect, useRef } from 'preact/hooks';
import { formatClock } from '../../lib/format';
import { hexDump } from '../../lib/hex';
import { useLang, useTexts } from '../../lib/i18n';
import { explain } from '../../lib/messages';
import { Button, Card, Empty, Icon, Scroll } from '../../ui';
import { CONSOLE_TEXTS } from './texts';

export interface HistoryEntry {
  id: number;
  at: Date;
  dir: 'out' | 'in' | 'note';
  title: string;
  bytes?: number[];
  text?: string;
  error?: string;
}

export type AddHistory = (h: Omit<HistoryEntry, 'id' | 'at'>) => void;

export function History({ history, clear }: { history: HistoryEntry[]; clear: () => void }) {
  const tx = useTexts(CONSOLE_TEXTS);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView({ block: 'nearest' }), [history.length]);
  return (
    <Card
      class="history"
      title={
        <span class="row-between">
          {tx.history}
          <Button kind="quiet" icon="trash" disabled={history.length === 0} onClick={clear}>
            {tx.clear}
          </Button>
        </span>
      }
    >
      {history.length === 0 ? (
        <Empty icon="console">{tx.noHistory}</Empty>
      ) : (
        <ol class="history-list" aria-live="polite">
          {history.map((h) => (
            <HistoryItem key={h.id} h={h} />
          ))}
        </ol>
      )}
      <div ref={end} />
    </Card>
  );
}

function HistoryItem({ h }: { h: HistoryEntry }) {
  const lang = useLang();
  const tx = CONSOLE_TEXTS.of(lang);
  const e = h.error ? explain(h.error, lang) : null;
  return (
    <li class={'h-item h-' + h.dir + (h.error ? ' h-error' : '')}>
      <div class="h-head">
        <Icon name={h.dir === 'out' ? 'send' : h.dir === 'in' ? 'receive' : 'info'} />
        <strong>{h.title}</strong>
        {h.bytes ? <span class="muted small">{tx.nBytes(h.bytes.length)}</span> : null}
        <span class="muted small h-time">{formatClock(h.at)}</span>
      </div>
      {h.text ? <div class="small">{h.text}</div> : null}
      {e ? (
        <div class="small">
          {e.known ? <div class="bad-text">{e.text}</div> : null}
          <div class="error-text raw">{e.raw}</div>
        </div>
      ) : null}
      {h.bytes && h.bytes.length > 0 ? (
        <Scroll label={`${h.title}: ${tx.nBytes(h.bytes.length)}`}>
          <pre class="hex dump">{hexDump(h.bytes, 8)}</pre>
        </Scroll>
      ) : null}
    </li>
  );
}
