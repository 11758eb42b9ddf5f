// The window under test, through the shell's helper (helpers/tonvale.cjs).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import type { Page } from 'playwright-core';

export interface DemoWindow {
  page: Page;
  output(): string;
  close(): Promise<void>;
}

const require = createRequire(import.meta.url);
const { launchTonvale } = require('./helpers/tonvale.cjs') as {
  launchTonvale(o: {
    binary?: string;
    timeoutMs?: number;
    args?: string[];
    env?: Record<string, string>;
  }): Promise<DemoWindow>;
};

/**
 * tonvale-demo from TONVALE_DEMO (set by CTest), else the dev build's, under the
 * given locale: the page takes its language from it, so the tests that click
 * English names say which they expect instead of inheriting the machine's.
 * `args` set up its simulated line; `env` adds test hooks.
 */
export async function launchDemo(
  args: string[] = [],
  locale = 'C.UTF-8',
  env: Record<string, string> = {},
): Promise<DemoWindow> {
  const app = await launchTonvale({
    binary: process.env.TONVALE_DEMO,
    timeoutMs: 90_000,
    args,
    env: { LANG: locale, LC_ALL: locale, ...env },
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

const axeSource = readFileSync(join(__dirname, '..', '..', 'ui', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

/** The accessibility scan's violations on the page as shown, one line each. */
export async function axeViolations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    type Violation = { impact: string; id: string; nodes: { target: string[] }[] };
    const axe = (window as unknown as { axe: { run(c: Document, o: object): Promise<{ violations: Violation[] }> } }).axe;
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `axe ${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(' | ')}`);
  });
}

/** Drops `bytes` on the window as a file named `name`, as a technician drags one in. */
export function dropFile(page: Page, name: string, bytes: Uint8Array): Promise<void> {
  return page.evaluate(
    ({ data, name }) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], name));
      for (const type of ['dragenter', 'dragover', 'drop'])
        document.body.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    { data: Array.from(bytes), name },
  );
}
