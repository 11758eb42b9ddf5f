// Events by name to whoever listens: the shape of the bridge's `listen`, for
// fakes of the back end.

export function eventHub() {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  return {
    emit(event: string, payload: unknown) {
      handlers.get(event)?.forEach((h) => h(payload));
    },
    listen<T>(event: string, h: (p: T) => void): () => void {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(h as (p: unknown) => void);
      return () => void set.delete(h as (p: unknown) => void);
    },
  };
}
