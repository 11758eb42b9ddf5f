// The page on the real window: tonvale-demo's simulated controller, driven
// through the remote-debugging port like a technician would use it.
import { createServer, type Server } from 'node:http';
import { mkdirSync } from 'node:fs';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { dropFile, launchDemo, recordOf, type DemoWindow } from './page-demo';
import { buildMva } from './page-firmware';

const artifacts = join(process.env.TONVALE_ARTIFACTS ?? join(__dirname, '..', '..', 'build', 'artifacts'), 'e2e-page');

// Small enough to flash in a few seconds; the long one leaves time to cancel.
const quick = buildMva({ codeBytes: 8 * 4096, constBytes: 2 * 4096, configBytes: 600 });
const long = buildMva({ codeBytes: 120 * 4096, constBytes: 4096, configBytes: 600 });
const dropped = buildMva({ codeBytes: 3 * 4096, constBytes: 0, configBytes: 100 });

let server: Server;
let base = '';
let demo: DemoWindow;
let page: Page;

const shot = (name: string) => page.screenshot({ path: join(artifacts, `page-${name}.png`) });
const tab = (name: string) => page.getByRole('tab', { name: new RegExp(`^${name}`) }).click();
const planRows = () =>
  page
    .locator('#view-firmware .card', { hasText: 'Write plan' })
    .locator('tbody tr')
    .evaluateAll((rows) => rows.map((r) => Array.from((r as HTMLTableRowElement).cells, (c) => c.textContent?.trim()).join(' ')));
const progressOf = (label: string) => page.getByRole('progressbar', { name: label }).getAttribute('aria-valuenow').then(Number);

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  server = createServer((req, res) => {
    const body = req.url === '/quick.mva' ? quick : req.url === '/long.mva' ? long : null;
    if (!body) {
      res.writeHead(404).end('not here');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length }).end(Buffer.from(body));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  demo = await launchDemo();
  page = demo.page;
}, 120_000);

afterAll(async () => {
  await demo?.close();
  await new Promise((ok) => server?.close(ok));
});

describe.sequential('the page on tonvale-demo', () => {
  beforeEach(({ task, onTestFailed }) => {
    onTestFailed(() => shot(`failed-${task.name.replace(/\W+/g, '-').slice(0, 40)}`).then(() => undefined));
  });

  it('shows the simulated controller and makes it the target', async () => {
    await page.getByText('Application mode').first().waitFor();
    const device = page.locator('.device').first();
    await expect(device.textContent()).resolves.toMatch(/8888:/);
    expect(await device.getByRole('radio').getAttribute('aria-checked')).toBe('true');
    await device.getByRole('button', { name: /Interfaces/ }).click();
    await device.locator('.iface-table').waitFor();
    await shot('devices');
  });

  it('draws a panel when first shown and keeps what was typed in it', async () => {
    expect(await page.locator('#view-station').evaluate((v) => v.childElementCount)).toBe(0);
    await tab('Station');
    const operator = page.getByRole('textbox', { name: /^Operator/ });
    await operator.fill('Mai');
    await tab('Devices');
    await page.locator('.device').first().waitFor();
    await tab('Station');
    await expect(operator.inputValue()).resolves.toBe('Mai');
    await operator.fill('');
    await tab('Devices');
  });

  it('moves the meters while shown', async () => {
    await tab('Live meters');
    const read = () => page.locator('.meter-value').allTextContents();
    await page.waitForFunction(() => document.querySelectorAll('.meter-value')[0]?.textContent !== '—');
    const first = await read();
    await page.waitForTimeout(1500);
    const later = await read();
    expect(first).toHaveLength(7);
    expect(later).not.toEqual(first);
    await expect(page.locator('.meter-status.is-error').count()).resolves.toBe(0);
    await shot('meters');
  });

  it('fetches firmware from a loopback server and inspects it', async () => {
    await tab('Firmware');
    await page.getByLabel('Firmware URL').fill(`${base}/quick.mva`);
    await page.getByRole('button', { name: 'Fetch' }).click();
    await page.getByText('Write plan').waitFor();
    const facts = await page.locator('.facts').textContent();
    expect(facts).toContain('MT166');
    expect(facts).toContain('Matches');
    expect(await planRows()).toEqual(['Code 0x00010000 32,768 8 24 ms', 'Const 0x00100000 8,192 2 6 ms', 'Config 0x001F0000 600 1 3 ms']);
    await expect(page.locator('.fmap-seg').count()).resolves.toBe(4);
    await shot('firmware-url');
  });

  it('reports a failed download in the back end’s words', async () => {
    await page.getByLabel('Firmware URL').fill(`${base}/missing.mva`);
    await page.getByRole('button', { name: 'Fetch' }).click();
    const alert = page.getByRole('alert').filter({ hasText: 'could not be loaded' });
    await alert.waitFor();
    expect(await alert.textContent()).toMatch(/HTTP (download fail: |404 khi tải firmware từ cloud)/);
  });

  it('inspects a file dropped on the window', async () => {
    await dropFile(page, 'dropped-e2e.mva', dropped);
    await page.locator('#view-firmware .file-origin', { hasText: 'dropped-e2e.mva' }).waitFor();
    await page.getByText(`${dropped.length.toLocaleString('en-US')} bytes`).first().waitFor();
    expect((await planRows()).map((r) => r.split(' ')[0])).toEqual(['Code', 'Config']);
    await shot('firmware-drop');
  });

  it('flashes to the report with the progress bars moving', async () => {
    await tab('Firmware');
    await page.getByLabel('Firmware URL').fill(`${base}/quick.mva`);
    await page.getByRole('button', { name: 'Fetch' }).click();
    await page.locator('#view-firmware .file-origin', { hasText: '/quick.mva' }).waitFor();
    await tab('Flash');
    await page.getByRole('button', { name: 'Write firmware…' }).click();
    await page.getByRole('dialog').waitFor();
    await shot('flash-confirm');
    await page.getByRole('button', { name: 'Write firmware', exact: true }).click();

    const seen = new Set<number>();
    while (!(await page.locator('.outcome').count())) {
      if (await page.getByRole('progressbar', { name: 'Overall progress' }).count()) seen.add(await progressOf('Overall progress'));
      if (seen.size === 3) await shot('flash-running');
      await page.waitForTimeout(40);
    }
    const between = [...seen].filter((v) => v > 0 && v < 100);
    expect(between.length).toBeGreaterThanOrEqual(2);
    const outcome = page.locator('.outcome');
    expect(await outcome.locator('.outcome-title').textContent()).toBe('Flash complete');
    const record = await recordOf(page);
    expect([record.Written, record.Skipped, record.Serial, record.Version]).toEqual(['Code, Const, Config', 'none', 'KL-000001', '1.2.5-e2e']);
    for (const label of ['Overall', 'Code', 'Const', 'Config']) expect(await progressOf(`${label} progress`)).toBe(100);
    expect(await page.locator('.log').textContent()).toContain('Firmware upload complete - chip rebooting');
    // The report as it stays: the controller is back in application mode.
    await outcome.locator('.outcome-lead', { hasText: 'back in application mode' }).waitFor({ timeout: 20_000 });
    await shot('flash-report');
  });

  it('speaks Vietnamese after the switch, the record included, and English again', async () => {
    await page.getByRole('button', { name: /^Tiếng Việt/ }).click();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('vi');
    await page.getByRole('tab', { name: /^Nạp firmware/ }).waitFor();
    const outcome = page.locator('.outcome');
    expect(await outcome.locator('.outcome-title').textContent()).toBe('Nạp hoàn tất');
    const record = await recordOf(page);
    // The back end's own names and numbers stay as they are; the page's words change.
    expect([record['Đã ghi'], record['Số sê-ri'], record['Phiên bản']]).toEqual(['Code, Const, Config', 'KL-000001', '1.2.5-e2e']);
    expect(record['Bộ điều khiển hiện giờ']).toMatch(/^Bộ điều khiển đã trở lại chế độ ứng dụng tại \d+:\d+/);
    expect(await page.locator('#flash-title').textContent()).toBe('Nạp firmware');
    await shot('flash-vi');
    await page.getByRole('button', { name: /^English/ }).click();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
    expect(await outcome.locator('.outcome-title').textContent()).toBe('Flash complete');
  });

  it('cancels a second flash part-way and says "Upload cancelled"', async () => {
    // The controller comes back at a new address; the page follows it.
    await page.locator('.foot-target .badge-app').waitFor({ timeout: 20_000 });
    await tab('Firmware');
    await page.getByLabel('Firmware URL').fill(`${base}/long.mva`);
    await page.getByRole('button', { name: 'Fetch' }).click();
    await page.locator('#view-firmware .file-origin', { hasText: '/long.mva' }).waitFor();
    await tab('Flash');
    await page.getByRole('button', { name: 'Write firmware…' }).click();
    await page.getByRole('button', { name: 'Write firmware', exact: true }).click();
    await page.waitForFunction(() => Number(document.querySelector('[aria-label="Code progress"]')?.getAttribute('aria-valuenow') ?? 0) > 5, null, { timeout: 30_000 });
    // No single key press stops a flash: focus sits on the progress heading, so a scanner's
    // trailing Enter does nothing, and Cancel asks first with the safe answer focused.
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Progress');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Cancel…' }).click();
    await page.getByRole('dialog', { name: 'Stop now? The unit stays in its bootloader' }).waitFor();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    expect(await page.locator('.outcome').count()).toBe(0);
    await page.getByRole('button', { name: 'Cancel…' }).click();
    await page.getByRole('button', { name: 'Stop the flash' }).click();
    const outcome = page.locator('.outcome');
    await outcome.waitFor({ timeout: 20_000 });
    expect(await outcome.locator('.outcome-error').textContent()).toBe('Upload cancelled');
    expect(await outcome.locator('.outcome-title').textContent()).toBe('Flash cancelled');
    expect(await outcome.locator('.outcome-lead').textContent()).toContain('the controller waits in its bootloader');
    expect((await recordOf(page))['Controller now']).toBe('The controller is waiting in its bootloader; flash it to bring it back.');
    expect(await progressOf('Code progress')).toBeLessThan(100);
    await shot('flash-cancelled');
  });

  it('moves between panels from the keyboard', async () => {
    await page.getByRole('tab', { name: /^Devices/ }).focus();
    await page.keyboard.press('ArrowDown');
    const focused = () => page.evaluate(() => document.activeElement?.id ?? '');
    await expect.poll(() => page.getByRole('tab', { name: /^Connection/ }).getAttribute('aria-selected')).toBe('true');
    await expect.poll(focused).toBe('tab-console');
    await page.keyboard.press('ArrowUp');
    await expect.poll(focused).toBe('tab-devices');
    // The next stop after the panel list is inside the panel it shows.
    await page.keyboard.press('Tab');
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('#view-devices') !== null)).toBe(true);
  });

  it('follows the dark colour scheme', async () => {
    const background = () => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await background();
    expect(dark).not.toBe(light);
    await tab('Flash');
    await shot('flash-dark');
    await page.emulateMedia({ colorScheme: null });
  });
});
