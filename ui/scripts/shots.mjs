// Screenshots of the page with the simulated controller, in light and dark, at the
// window's size. Usage: npm run build:mock && node scripts/shots.mjs [outDir]
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.argv[2] ?? join(ui, '..', 'build', 'artifacts', 'page-preview'));
mkdirSync(out, { recursive: true });
const port = 4179;

const server = spawn(join(ui, 'node_modules', '.bin', 'vite'), ['preview', '--outDir', 'dist-mock', '--port', String(port), '--strictPort'], { cwd: ui, stdio: 'ignore' });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
try {
  for (let i = 0; i < 50; i++) {
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      break;
    } catch {
      await sleep(200);
    }
  }
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  for (const scheme of ['light', 'dark']) {
    const page = await browser.newPage({ viewport: { width: 1080, height: 720 }, colorScheme: scheme });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.getByText('Klemora DSP Controller').first().waitFor();
    await page.getByRole('button', { name: /Interfaces/ }).click();
    await page.screenshot({ path: join(out, `devices-${scheme}.png`) });
    await page.getByRole('tab', { name: 'Live meters' }).click();
    await sleep(1500);
    await page.screenshot({ path: join(out, `meters-${scheme}.png`) });
    await page.getByRole('tab', { name: 'Connection' }).click();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByLabel('Bytes (hex)').first().fill('a5 5a f8 00 16');
    await page.getByRole('button', { name: 'Send', exact: true }).first().click();
    await page.getByRole('button', { name: 'Receive', exact: true }).click();
    await sleep(300);
    await page.screenshot({ path: join(out, `console-${scheme}.png`) });
    // The console's link would keep the flash out of the unit.
    await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await page.getByRole('tab', { name: 'Firmware' }).click();
    await page.getByRole('button', { name: 'Choose file…' }).click();
    await page.getByText('Write plan').waitFor();
    await page.screenshot({ path: join(out, `firmware-${scheme}.png`) });
    for (const [i, y] of [[2, 560], [3, 1120]]) {
      await page.evaluate((top) => document.querySelector('.content').scrollTo(0, top), y);
      await page.screenshot({ path: join(out, `firmware-${i}-${scheme}.png`) });
    }
    await page.evaluate(() => document.querySelector('.content').scrollTo(0, 0));
    await page.getByRole('button', { name: 'Go to Flash' }).click();
    await page.getByRole('button', { name: 'Write firmware…' }).click();
    await page.screenshot({ path: join(out, `flash-confirm-${scheme}.png`) });
    await page.getByRole('button', { name: 'Write firmware', exact: true }).click();
    await page.getByText('Writing Code').first().waitFor({ timeout: 15000 });
    await sleep(1200);
    await page.screenshot({ path: join(out, `flash-running-${scheme}.png`) });
    await page.getByText('Flash complete').first().waitFor({ timeout: 60000 });
    await page.screenshot({ path: join(out, `flash-done-${scheme}.png`) });
    if (scheme === 'light') {
      await page.getByText(/back in application mode at/).first().waitFor({ timeout: 20000 });
      await page.getByRole('button', { name: 'Flash again…' }).click();
      await page.getByRole('button', { name: 'Write firmware', exact: true }).click();
      await page.getByText('Writing Code').first().waitFor({ timeout: 15000 });
      await page.getByRole('button', { name: 'Cancel…' }).click();
      await page.getByRole('button', { name: 'Stop the flash' }).click();
      await page.locator('.outcome-cancel').waitFor();
      await page.screenshot({ path: join(out, `flash-cancelled-${scheme}.png`) });
    }
    // The same outcome in Vietnamese, after the sidebar's switch.
    await page.getByRole('button', { name: /^Tiếng Việt/ }).click();
    await page.locator('html[lang="vi"]').waitFor();
    await page.screenshot({ path: join(out, `flash-vi-${scheme}.png`) });
    if (errors.length) console.log(`${scheme}: page errors:\n${errors.join('\n')}`);
    await page.close();
  }
  await browser.close();
  console.log(`screenshots in ${out}`);
} finally {
  server.kill();
}
