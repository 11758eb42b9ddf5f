// The station's event streams: one {"event", "payload"} object a line. The ones
// recorded from the real dispatcher (tests/fixtures/station-*.jsonl) win over the
// ones made from a single flash (testdata/). For the tests and the mock bridge.

const recorded = import.meta.glob('../../../../tests/fixtures/station-*.jsonl', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;
const made = import.meta.glob('./testdata/station-*.jsonl', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

export interface StreamLine {
  event?: string;
  payload?: unknown;
  answer?: unknown;
  error?: string;
}

const find = (files: Record<string, string>, name: string) =>
  Object.entries(files).find(([p]) => p.endsWith('/' + name))?.[1];

/** Which stream would be used: a recording, or one made here. */
export function streamSource(name: string): 'recorded' | 'made' | null {
  return find(recorded, name) ? 'recorded' : find(made, name) ? 'made' : null;
}

export function stream(name: string): StreamLine[] {
  const text = find(recorded, name) ?? find(made, name);
  if (text === undefined) throw new Error(`no station stream ${name}`);
  return text
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l) as StreamLine);
}
