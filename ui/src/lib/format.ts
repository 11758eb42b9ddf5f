// How numbers, sizes and times read on the page: fixed English forms, not the locale's.

export function formatDuration(ms: number | null): string {
  if (ms === null || !Number.isFinite(ms)) return '—';
  if (ms < 1000) return ms <= 0 ? '0 s' : '< 1 s';
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  return `${m} min ${String(s % 60).padStart(2, '0')} s`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MiB`;
}

export function formatRate(bps: number | null): string {
  return bps === null ? '—' : `${formatBytes(Math.round(bps))}/s`;
}

export function groupDigits(n: number): string {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/** A measured duration for the record: tenths of a second, minutes past 60 s. */
export function formatSeconds(ms: number): string {
  const tenths = Math.max(0, Math.round(ms / 100));
  if (tenths < 600) return `${(tenths / 10).toFixed(1)} s`;
  const m = Math.floor(tenths / 600);
  const rest = (tenths % 600) / 10;
  return `${m} min ${rest.toFixed(1).padStart(4, '0')} s`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local date and time with its offset from UTC, e.g. "2025-03-04 09:05:07 UTC+01:00". */
export function formatLocalTime(d: Date): string {
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? '-' : '+';
  const abs = Math.abs(off);
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` +
    ` UTC${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`
  );
}

/** A time within a run, as an offset from its start: "+12.345". */
export function formatOffset(ms: number): string {
  return `+${(Math.max(0, ms) / 1000).toFixed(3)}`;
}

/** A wall-clock time on a 24-hour clock, whatever the system's habit: "17:05:09". */
export function formatClock(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
