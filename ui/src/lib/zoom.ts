// Page zoom from the keyboard: Ctrl+= (or Ctrl++) larger, Ctrl+- smaller, Ctrl+0 back to 100 %.

export const ZOOM_STEPS = [0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

/** The zoom after a key press, or null when the key is not a zoom shortcut. */
export function zoomAfter(
  e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>,
  now: number,
): number | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const i = ZOOM_STEPS.findIndex((z) => z >= now - 1e-6);
  const at = i < 0 ? ZOOM_STEPS.length - 1 : i;
  switch (e.key) {
    case '=':
    case '+':
      return ZOOM_STEPS[Math.min(ZOOM_STEPS.length - 1, ZOOM_STEPS[at] > now + 1e-6 ? at : at + 1)];
    case '-':
    case '_':
      return ZOOM_STEPS[Math.max(0, at - 1)];
    case '0':
      return 1;
    default:
      return null;
  }
}
