// Small building blocks shared by the panels.
import type { ButtonHTMLAttributes, ComponentChildren, Ref } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { useLang, useTexts } from './lib/i18n';
import { explain } from './lib/messages';
import { APP_TEXTS } from './texts';

let spriteBase = '';

/** Inlines /icons.svg so <use> needs no cross-document reference; falls back to the file itself. */
export function loadSprite(): void {
  const xhr = new XMLHttpRequest();
  xhr.open('GET', '/icons.svg');
  xhr.onload = () => {
    const doc = xhr.responseXML ?? new DOMParser().parseFromString(xhr.responseText, 'image/svg+xml');
    const svg = doc?.documentElement;
    if (xhr.status < 400 && svg && svg.nodeName === 'svg') {
      const node = document.importNode(svg, true) as unknown as SVGSVGElement;
      node.setAttribute('aria-hidden', 'true');
      // Through the style object, not a style attribute: the page's content policy allows no inline styles.
      node.style.position = 'absolute';
      node.style.width = '0';
      node.style.height = '0';
      node.style.overflow = 'hidden';
      document.body.prepend(node);
    } else spriteBase = '/icons.svg';
  };
  xhr.onerror = () => (spriteBase = '/icons.svg');
  xhr.send();
}

export function Icon({ name, class: cls }: { name: string; class?: string }) {
  return (
    <svg class={'icon ' + (cls ?? '')} aria-hidden="true" focusable="false">
      <use href={`${spriteBase}#i-${name}`} />
    </svg>
  );
}

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  icon?: string;
  kind?: 'primary' | 'danger' | 'quiet' | 'plain';
  busy?: boolean;
  disabled?: boolean;
  btnRef?: Ref<HTMLButtonElement>;
};

export function Button({ icon, kind = 'plain', busy, children, class: cls, disabled, btnRef, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      ref={btnRef}
      class={`btn btn-${kind} ${cls ?? ''}`}
      disabled={disabled || busy}
      aria-busy={busy}
      {...rest}
    >
      {busy ? <span class="spinner" aria-hidden="true" /> : icon ? <Icon name={icon} /> : null}
      {children}
    </button>
  );
}

export function Panel({
  title,
  icon,
  actions,
  children,
  id,
}: {
  title: string;
  icon: string;
  actions?: ComponentChildren;
  children: ComponentChildren;
  id?: string;
}) {
  return (
    <section class="panel" aria-labelledby={id ? id + '-title' : undefined}>
      <header class="panel-head">
        <h1 id={id ? id + '-title' : undefined}>
          <Icon name={icon} />
          {title}
        </h1>
        <div class="panel-actions">{actions}</div>
      </header>
      {children}
    </section>
  );
}

export function Card({
  title,
  children,
  class: cls,
  headingRef,
}: {
  title?: ComponentChildren;
  children: ComponentChildren;
  class?: string;
  /** A heading that takes the focus when asked to. */
  headingRef?: Ref<HTMLHeadingElement>;
}) {
  return (
    <div class={'card ' + (cls ?? '')}>
      {title ? (
        <h2 ref={headingRef} tabIndex={headingRef ? -1 : undefined}>
          {title}
        </h2>
      ) : null}
      {children}
    </div>
  );
}

/**
 * A back-end error in English with the next step; the exact text stays under
 * Details. Texts the page does not know are shown as they are.
 */
export function ErrorNote({ error, title }: { error: string | null | undefined; title?: string }) {
  const lang = useLang();
  if (!error) return null;
  const e = explain(error, lang);
  return (
    <div class="note note-error" role="alert">
      <Icon name="warn" />
      <div class="grow">
        {title ? <strong>{title}</strong> : null}
        <Explanation e={e} />
      </div>
    </div>
  );
}

export function Explanation({ e, open }: { e: ReturnType<typeof explain>; open?: boolean }) {
  const tx = useTexts(APP_TEXTS);
  if (!e.known) return <p class="error-text">{e.raw}</p>;
  return (
    <>
      <p class="explained">{e.text}</p>
      {e.action ? <p class="action">{e.action}</p> : null}
      <details class="details" open={open}>
        <summary>{tx.details}</summary>
        <p class="small">
          {tx.backEndSaid} <code class="error-text raw">{e.raw}</code>
        </p>
      </details>
    </>
  );
}

/** A modal question; the safe answer has the focus. */
export function ConfirmDialog(props: {
  id: string;
  title: string;
  children: ComponentChildren;
  yes: string;
  yesIcon?: string;
  yesKind?: 'primary' | 'danger';
  no?: string;
  onYes: () => void;
  onNo: () => void;
}) {
  const tx = useTexts(APP_TEXTS);
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => d?.open && d.close();
  }, []);
  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby={props.id + '-title'}
      onCancel={(e) => (e.preventDefault(), props.onNo())}
    >
      <h2 id={props.id + '-title'} class="dialog-title">
        <Icon name="warn" />
        {props.title}
      </h2>
      {props.children}
      <div class="dialog-actions">
        <Button onClick={props.onNo} autoFocus>
          {props.no ?? tx.goBack}
        </Button>
        <Button kind={props.yesKind ?? 'primary'} icon={props.yesIcon} onClick={props.onYes}>
          {props.yes}
        </Button>
      </div>
    </dialog>
  );
}

export function Note({ kind = 'info', children }: { kind?: 'info' | 'warn' | 'ok'; children: ComponentChildren }) {
  return (
    <div class={`note note-${kind}`}>
      <Icon name={kind === 'ok' ? 'check' : kind === 'warn' ? 'warn' : 'info'} />
      <div>{children}</div>
    </div>
  );
}

export function Check({ ok, children }: { ok: boolean | null; children: ComponentChildren }) {
  const cls = ok === null ? 'neutral' : ok ? 'ok' : 'bad';
  return (
    <li class={'check check-' + cls}>
      <Icon name={ok === null ? 'info' : ok ? 'check' : 'warn'} />
      <span>{children}</span>
    </li>
  );
}

export function Field({
  label,
  hint,
  children,
  error,
  wide,
}: {
  label: string;
  hint?: string;
  children: ComponentChildren;
  error?: string | null;
  wide?: boolean;
}) {
  return (
    <label class={'field' + (wide ? ' field-wide' : '') + (error ? ' field-invalid' : '')}>
      <span class="field-label">{label}</span>
      {children}
      {error ? <span class="field-error">{error}</span> : hint ? <span class="field-hint">{hint}</span> : null}
    </label>
  );
}

export function Empty({ icon, children }: { icon: string; children: ComponentChildren }) {
  return (
    <div class="empty">
      <Icon name={icon} />
      <div>{children}</div>
    </div>
  );
}

/** A wide table or dump that scrolls sideways on its own instead of widening the page. */
export function Scroll({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="scroll-x" role="region" aria-label={label} tabIndex={0}>
      {children}
    </div>
  );
}
