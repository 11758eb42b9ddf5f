import { useEffect, useRef, useState } from 'preact/hooks';

/** A file dropped anywhere on the window; answers whether a file is being dragged over it. */
export function useFileDrop(onFile: (f: File) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const take = useRef(onFile);
  take.current = onFile;
  useEffect(() => {
    let depth = 0;
    const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth++;
      setDragging(true);
    };
    const over = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    };
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      e.preventDefault();
      depth = 0;
      setDragging(false);
      const file = e.dataTransfer?.files?.[0];
      if (file) take.current(file);
    };
    const on = { dragenter: enter, dragover: over, dragleave: leave, drop } as const;
    for (const [k, f] of Object.entries(on)) window.addEventListener(k, f as EventListener);
    return () => {
      for (const [k, f] of Object.entries(on)) window.removeEventListener(k, f as EventListener);
    };
  }, []);
  return dragging;
}
