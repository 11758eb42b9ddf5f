/** Below this window width the sidebar folds to its icons. */
export const COMPACT_BELOW_PX = 900;

/**
 * Whether the sidebar is folded after the window went from one width to another:
 * crossing the limit folds or unfolds it; otherwise the technician's choice stays.
 */
export function foldAfterResize(from: number, to: number, compact: boolean): boolean {
  if (from >= COMPACT_BELOW_PX && to < COMPACT_BELOW_PX) return true;
  if (from < COMPACT_BELOW_PX && to >= COMPACT_BELOW_PX) return false;
  return compact;
}
