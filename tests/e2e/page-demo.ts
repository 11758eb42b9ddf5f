// The window under test, through the shell's helper (helpers/tonvale.cjs).
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

export interface DemoWindow {
  page: Page;
  output(): string;
  close(): Promise<void>;
}

const require = createRequire(import.meta.url);
const { launchTonvale } = require('./helpers/tonvale.cjs') as {
  launchTonvale(o: { binary?: string; timeoutMs?: number; env?: Record<string, string> }): Promise<DemoWindow>;
};

/**
 * tonvale-demo from TONVALE_DEMO (set by CTest), else the dev build's, under the
 * given locale: the page takes its language from it, so the tests that click
 * English names say which they expect instead of inheriting the machine's.
 */
export async function launchDemo(locale = 'C.UTF-8'): Promise<DemoWindow> {
  const app = await launchTonvale({
    binary: process.env.TONVALE_DEMO,
    timeoutMs: 90_000,
    env: { LANG: locale, LC_ALL: locale },
  });
  // The window is 1080 x 720; the screenshots are of what a technician sees.
  return app;
}

/** The outcome's record as shown: each field's name and text. */
export function recordOf(page: Page): Promise<Record<string, string>> {
  return page.locator('.outcome dl.record').evaluate((dl) => {
    const out: Record<string, string> = {};
    for (const dt of dl.querySelectorAll(':scope > dt')) out[dt.textContent ?? ''] = (dt.nextElementSibling?.textContent ?? '').trim();
    return out;
  });
}
