import { useEffect, useState } from 'preact/hooks';
import { COMPACT_BELOW_PX, foldAfterResize } from '../lib/fold';
import { zoomAfter } from '../lib/zoom';

/** Whether the sidebar is folded: by the window's width, at start and on every resize, or by hand. */
export function useCompact() {
  const [compact, setCompact] = useState(() => window.innerWidth < COMPACT_BELOW_PX);
  useEffect(() => {
    let width = window.innerWidth;
    const resized = () => {
      const to = window.innerWidth;
      setCompact((c) => foldAfterResize(width, to, c));
      width = to;
    };
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);
  return [compact, setCompact] as const;
}

/** Ctrl+= / Ctrl+- / Ctrl+0 scale the whole page. */
export function useZoomKeys() {
  useEffect(() => {
    const root = document.documentElement;
    const key = (e: KeyboardEvent) => {
      const z = zoomAfter(e, Number(root.style.getPropertyValue('zoom') || 1));
      if (z === null) return;
      e.preventDefault();
      root.style.setProperty('zoom', String(z));
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);
}
