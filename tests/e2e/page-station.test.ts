// The Station panel in the real window on tonvale-demo's simulated line: eight
// units with one failing by script, then an auto run that takes units as they
// are plugged in. The production log's lines are checked field by field.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { layoutProblems } from './helpers/layout.mjs';
import { axeViolations, dropFile, launchDemo, type DemoWindow } from './page-demo';
import { buildMva, crc16xmodem } from './page-firmware';

const artifacts = join(process.env.TONVALE_ARTIFACTS ?? join(__dirname, '..', '..', 'build', 'artifacts'), 'e2e-page');
const dir = join(artifacts, `station-${process.pid}`);
const log = join(dir, 'production.jsonl');
const firmware = buildMva({ codeBytes: 6 * 4096, constBytes: 4096, configBytes: 300 });
const sha256 = createHash('sha256').update(firmware).digest('hex');

// The production log's keys, in the order every line has them.
const recordKeys = [
  'time',
  'station',
  'tool_version',
  'operator',
  'work_order',
  'port',
  'serial_before',
  'serial_after',
  'file',
  'size',
  'crc',
  'sha256',
  'version',
  'chip',
  'options',
  'duration_ms',
  'outcome',
  'kind',
  'error',
  'hint',
  'ended',
];

let demo: DemoWindow | undefined;

beforeAll(() => {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
});

afterEach(async () => {
  await demo?.close();
  demo = undefined;
});

/** A window on `units` simulated controllers scripted by `script`, whose dialogs pick the log. */
async function station(units: number, script: object): Promise<Page> {
  rmSync(log, { force: true });
  const file = join(dir, `script-${units}.json`);
  writeFileSync(file, JSON.stringify(script));
  demo = await launchDemo(['--sim-controllers', String(units), '--sim-script', file], 'C.UTF-8', {
    TONVALE_TEST_PICKED: log,
  });
  const { page } = demo;
  await dropFile(page, 'line.mva', firmware);
  await page.locator('#view-firmware .file-origin', { hasText: 'line.mva' }).waitFor();
  await page.locator('#tab-station').click();
  await page.getByRole('textbox', { name: /^Operator/ }).fill('Lan');
  await page.getByRole('textbox', { name: /^Work order/ }).fill('WO-22');
  await page.getByRole('button', { name: 'Choose log file…' }).click();
  await page.locator('.log-line .file-origin', { hasText: 'production.jsonl' }).waitFor();
  await page.getByRole('button', { name: 'Pin this firmware' }).click();
  await page.locator('.pin-facts').waitFor();
  return page;
}

const count = (page: Page, label: string) =>
  page.locator('.counts .count').filter({ has: page.getByText(label, { exact: true }) }).locator('dd').textContent();

/** Waits until the counts read `total`. */
const totalReaches = (page: Page, total: number, timeout = 80_000) =>
  page.waitForFunction(
    (n) =>
      [...document.querySelectorAll('.counts .count')].some(
        (c) => c.querySelector('dt')?.textContent === 'Total' && c.querySelector('dd')?.textContent === String(n),
      ),
    total,
    { timeout },
  );

const rows = (page: Page) =>
  page.locator('.station-table tbody tr').evaluateAll((trs) =>
    trs.map((tr) => ({
      port: tr.querySelector('th')?.textContent?.trim() ?? '',
      cells: Array.from((tr as HTMLTableRowElement).cells, (c) => c.textContent?.trim() ?? ''),
      failed: tr.classList.contains('unit-bad'),
    })),
  );

const logLines = () =>
  readFileSync(log, 'utf8')
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => JSON.parse(l) as Record<string, unknown>);

const serialOf = (port: string) => `KL-${port.slice(2).padStart(6, '0')}`;

function expectRecord(r: Record<string, unknown>, outcome: 'passed' | 'failed') {
  const port = r.port as string;
  expect(Object.keys(r), port).toEqual(recordKeys);
  expect(r.time, port).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  expect(r.station, port).toEqual(expect.any(String));
  expect(r.tool_version, port).toMatch(/^\d+\.\d+\.\d+/);
  expect([r.operator, r.work_order], port).toEqual(['Lan', 'WO-22']);
  expect([r.size, r.crc, r.sha256], port).toEqual([firmware.length, crc16xmodem(firmware.subarray(0, firmware.length - 4)), sha256]);
  expect(r.chip, port).toBe('MT166');
  expect(r.options, port).toEqual({ dry_run: false, allow_flashboot: false, ignore_flags: false });
  expect(r.duration_ms, port).toEqual(expect.any(Number));
  expect(r.serial_before, port).toBe(serialOf(port));
  expect(r.outcome, port).toBe(outcome);
  if (outcome === 'passed') {
    expect([r.serial_after, r.kind, r.error, r.ended], port).toEqual([serialOf(port), null, null, 'application']);
  } else {
    expect([r.kind, r.ended], port).toEqual(['usb', 'bootloader']);
    expect(r.error, port).toEqual(expect.any(String));
    expect(r.hint, port).toEqual(expect.any(String));
  }
}

describe.sequential('the station on a simulated line', () => {
  it('flashes eight units, one failing by script, and logs each', async () => {
    const page = await station(8, { port: '1-3', fault: { transfer: 12, error: 'pipe' } });
    expect(await page.locator('.pin-facts .sha').textContent()).toBe(sha256);
    await page.getByRole('button', { name: 'Flash all attached' }).click();
    // Mid-run, as the README shows it: the failed unit's row among the running ones.
    await page.getByText(/^Failed at /).first().waitFor({ timeout: 60_000 });
    await page.setViewportSize({ width: 1280, height: 960 });
    await page.screenshot({ path: join(artifacts, 'station-running.png') });
    await page.setViewportSize({ width: 1080, height: 720 });
    await totalReaches(page, 8);
    await page.getByRole('status').filter({ hasText: 'Not running' }).waitFor();
    expect([await count(page, 'Passed'), await count(page, 'Failed')]).toEqual(['7', '1']);

    const shown = await rows(page);
    expect(shown.map((r) => r.port)).toEqual(['1-1', '1-2', '1-3', '1-4', '1-5', '1-6', '1-7', '1-8']);
    expect(shown.filter((r) => r.failed).map((r) => r.port)).toEqual(['1-3']);
    for (const r of shown.filter((r) => !r.failed)) expect(r.cells.slice(1, 3), r.port).toEqual([serialOf(r.port), serialOf(r.port)]);
    expect(shown.find((r) => r.failed)?.cells.at(-1)).toContain('Failed');

    const lines = logLines();
    expect(lines.map((l) => l.port).sort()).toEqual(shown.map((r) => r.port));
    for (const line of lines) expectRecord(line, line.port === '1-3' ? 'failed' : 'passed');
    await page.screenshot({ path: join(artifacts, 'page-station.png') });

    // With rows on it, the panel lays out and reads well from 800 x 600 to 1920 x 1080, in both languages.
    const found: Record<string, string[]> = {};
    try {
      for (const [w, h] of [
        [800, 600],
        [1920, 1080],
      ]) {
        await page.setViewportSize({ width: w, height: h });
        for (const [lang, choice] of [
          ['en', /^English/],
          ['vi', /^Tiếng Việt/],
        ] as const) {
          await page.getByRole('button', { name: choice }).click();
          await page.waitForTimeout(200);
          await page.screenshot({ path: join(artifacts, `station-${w}x${h}-${lang}.png`) });
          found[`${w}x${h}-${lang}`] = [...(await page.evaluate(layoutProblems)), ...(await axeViolations(page))];
        }
      }
    } finally {
      await page.getByRole('button', { name: /^English/ }).click();
      await page.setViewportSize({ width: 1080, height: 720 });
    }
    expect(found).toEqual({ '800x600-en': [], '800x600-vi': [], '1920x1080-en': [], '1920x1080-vi': [] });
  });

  it('in auto mode takes the units attached and each one plugged in, once each', async () => {
    const page = await station(2, {
      arrivals: [
        { at_ms: 3000, port: '1-3' },
        { at_ms: 5000, port: '1-4' },
      ],
    });
    await page.getByRole('button', { name: 'Auto', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Running: flashing each unit plugged in' }).waitFor();
    await totalReaches(page, 4);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Not running' }).waitFor();
    expect([await count(page, 'Passed'), await count(page, 'Total')]).toEqual(['4', '4']);
    expect((await rows(page)).map((r) => r.port).sort()).toEqual(['1-1', '1-2', '1-3', '1-4']);
    const lines = logLines();
    expect(lines.map((l) => l.port).sort()).toEqual(['1-1', '1-2', '1-3', '1-4']);
    for (const line of lines) expectRecord(line, 'passed');
  });
});
