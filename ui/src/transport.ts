// What the Qt shell injects as window.tonvale, and what the simulated controller imitates.

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  ready: Promise<void>;
}
