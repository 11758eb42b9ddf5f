// The layout check shared by the page's mock check (ui/scripts/check-page.mjs)
// and the end-to-end tests on the real window. layoutProblems runs inside the
// page (page.evaluate) and lists overlapping or cut-off text, sideways
// scrolling and identifiers that wrap, in the open dialog or else the sidebar
// and the panel shown.

/** Runs in the page: overlapping or cut-off text, sideways scrolling, broken identifiers. */
export function layoutProblems() {
  const problems = [];
  const visible = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.display === 'none' || cs.visibility === 'hidden' || e.hidden) return false;
      // Visually hidden text for assistive technology.
      if (cs.position === 'absolute' && cs.clip !== 'auto') return false;
      // The body of a closed disclosure.
      if (e.parentElement?.tagName === 'DETAILS' && !e.parentElement.open && e.tagName !== 'SUMMARY') return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const scrolls = (cs) => /(auto|scroll)/.test(cs.overflowX + cs.overflowY);
  const clips = (cs) => cs.overflowX !== 'visible' || cs.overflowY !== 'visible';
  const name = (el) => {
    const id = el.id ? '#' + el.id : '';
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    return `${el.tagName.toLowerCase()}${id}${cls} “${(el.textContent || '').trim().slice(0, 40)}”`;
  };
  // What of a box can be seen: cut by every ancestor that clips.
  const visiblePart = (el, r) => {
    let { left, top, right, bottom } = r;
    for (let a = el.parentElement; a; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (!clips(cs)) continue;
      const b = a.getBoundingClientRect();
      left = Math.max(left, b.left);
      top = Math.max(top, b.top);
      right = Math.min(right, b.right);
      bottom = Math.max(top, Math.min(bottom, b.bottom));
    }
    return { left, top, right, bottom };
  };
  const modal = document.querySelector('dialog[open]');
  const scope = modal ? [modal] : [document.querySelector('.sidebar'), document.querySelector('[role=tabpanel]:not([hidden])')].filter(Boolean);

  // Text boxes: one per line of every text node.
  const boxes = [];
  for (const s of scope) {
    const walker = document.createTreeWalker(s, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || !visible(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.width < 1 || r.height < 1) continue;
        boxes.push({ el, r, kind: 'text' });
        // Cut off: text that an ancestor hides, unless it scrolls or ends in a deliberate ellipsis.
        for (let a = el; a && a !== document.body; a = a.parentElement) {
          const cs = getComputedStyle(a);
          if (!clips(cs)) continue;
          const b = a.getBoundingClientRect();
          const out = r.right > b.right + 1 || r.left < b.left - 1 || r.bottom > b.bottom + 1 || r.top < b.top - 1;
          if (!out) continue;
          if (scrolls(cs)) break;
          if (cs.textOverflow === 'ellipsis' || getComputedStyle(el).textOverflow === 'ellipsis') {
            if (el.closest('.ident')) problems.push(`identifier cut short: ${name(el)}`);
            break;
          }
          problems.push(`text cut off by ${name(a)}: ${name(el)}`);
          break;
        }
      }
    }
    for (const c of s.querySelectorAll('button, input, select, textarea, [role=progressbar], [role=meter], .lamp, img')) {
      if (visible(c)) boxes.push({ el: c, r: c.getBoundingClientRect(), kind: 'control' });
    }
  }
  const parts = boxes.map((b) => ({ ...b, v: visiblePart(b.el, b.r) }));
  for (let i = 0; i < parts.length; i++) {
    for (let j = i + 1; j < parts.length; j++) {
      const a = parts[i];
      const b = parts[j];
      if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const w = Math.min(a.v.right, b.v.right) - Math.max(a.v.left, b.v.left);
      const h = Math.min(a.v.bottom, b.v.bottom) - Math.max(a.v.top, b.v.top);
      if (w > 2 && h > 2) problems.push(`overlap: ${name(a.el)} and ${name(b.el)}`);
    }
  }
  // The page itself never scrolls sideways.
  const content = document.querySelector('.content');
  if (content && content.scrollWidth > content.clientWidth + 1) problems.push(`the panel scrolls sideways: ${content.scrollWidth} > ${content.clientWidth}`);
  if (document.documentElement.scrollWidth > innerWidth + 1) problems.push('the window scrolls sideways');
  // Identifiers on one line.
  for (const s of scope) {
    for (const el of s.querySelectorAll('.ident')) {
      if (!visible(el)) continue;
      const lh = parseFloat(getComputedStyle(el).lineHeight) || 20;
      const lines = new Set([...el.getClientRects()].map((r) => Math.round(r.top))).size;
      if (lines > 1 || el.getBoundingClientRect().height > lh * 1.6) problems.push(`identifier wraps: ${name(el)}`);
    }
  }
  return [...new Set(problems)];
}
