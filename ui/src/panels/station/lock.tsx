import { useState } from 'preact/hooks';
import { useTexts } from '../../lib/i18n';
import { Button, ConfirmDialog, Field, Icon } from '../../ui';
import { stationTexts } from './texts';
import { sameWord } from './words';

/** Locking takes one press; unlocking asks for a typed word, which no stray key or scanner sends. */
export function LockControl({ locked, onLock }: { locked: boolean; onLock: (locked: boolean) => void }) {
  const t = useTexts(stationTexts);
  const [asking, setAsking] = useState(false);
  if (!locked)
    return (
      <Button icon="lock" title={t.lockHint} onClick={() => onLock(true)}>
        {t.lock}
      </Button>
    );
  return (
    <>
      <Button icon="lock" onClick={() => setAsking(true)}>
        {t.unlock}
      </Button>
      {asking ? (
        <UnlockDialog
          onUnlock={() => {
            setAsking(false);
            onLock(false);
          }}
          onNo={() => setAsking(false)}
        />
      ) : null}
    </>
  );
}

function UnlockDialog({ onUnlock, onNo }: { onUnlock: () => void; onNo: () => void }) {
  const t = useTexts(stationTexts);
  const [typed, setTyped] = useState('');
  const ok = sameWord(typed, t.unlockWord);
  return (
    <ConfirmDialog
      id="unlock"
      title={t.unlockTitle}
      yes={t.unlockYes}
      no={t.goBack}
      yesIcon="lock"
      onYes={() => ok && onUnlock()}
      onNo={onNo}
    >
      <p>{t.unlockBody(t.unlockWord)}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (ok) onUnlock();
        }}
      >
        <Field label={t.unlockField}>
          <input
            type="text"
            value={typed}
            autoFocus
            autocomplete="off"
            spellcheck={false}
            onInput={(e) => setTyped(e.currentTarget.value)}
          />
        </Field>
      </form>
    </ConfirmDialog>
  );
}

export function LockedNote() {
  const t = useTexts(stationTexts);
  return (
    <div class="note note-warn locked-note" role="status">
      <Icon name="lock" />
      <div>{t.locked}</div>
    </div>
  );
}
