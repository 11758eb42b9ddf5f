// Small building blocks shared by the panels.
import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';

let spriteBase = '';

/** Inlines /icons.svg so <use> needs no cross-document reference; falls back to the file itself. */
export function loadSprite(): void {
  const xhr = new XMLHttpRequest();
  xhr.open('GET', '/icons.svg');
  xhr.onload = () => {
    const doc = xhr.responseXML ?? new DOMParser().parseFromString(xhr.responseText, 'image/svg+xml');
    const svg = doc?.documentElement;
    if (xhr.status < 400 && svg && svg.nodeName === 'svg') {
      svg.setAttribute('aria-hidden', 'true');
      // A class, not a style attribute: the content policy refuses inline styles.
      svg.setAttribute('class', 'sprite-sheet');
      document.body.prepend(document.importNode(svg, true));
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
};

export function Button({ icon, kind = 'plain', busy, children, class: cls, disabled, ...rest }: ButtonProps) {
  return (
    <button type="button" class={`btn btn-${kind} ${cls ?? ''}`} disabled={disabled || busy} aria-busy={busy} {...rest}>
      {busy ? <span class="spinner" aria-hidden="true" /> : icon ? <Icon name={icon} /> : null}
      {children}
    </button>
  );
}

export function Panel({ title, icon, actions, children, id }: { title: string; icon: string; actions?: ComponentChildren; children: ComponentChildren; id?: string }) {
  return (
    <section class="panel" aria-labelledby={id ? id + '-title' : undefined}>
      <header class="panel-head">
        <h2 id={id ? id + '-title' : undefined}>
          <Icon name={icon} />
          {title}
        </h2>
        <div class="panel-actions">{actions}</div>
      </header>
      {children}
    </section>
  );
}

export function Card({ title, children, class: cls }: { title?: ComponentChildren; children: ComponentChildren; class?: string }) {
  return (
    <div class={'card ' + (cls ?? '')}>
      {title ? <h3>{title}</h3> : null}
      {children}
    </div>
  );
}

/** An error exactly as the back end gave it. */
export function ErrorNote({ error, title }: { error: string | null | undefined; title?: string }) {
  if (!error) return null;
  return (
    <div class="note note-error" role="alert">
      <Icon name="warn" />
      <div>
        {title ? <strong>{title}</strong> : null}
        <p class="error-text">{error}</p>
      </div>
    </div>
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

export function Field({ label, hint, children, error, wide }: { label: string; hint?: string; children: ComponentChildren; error?: string | null; wide?: boolean }) {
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
