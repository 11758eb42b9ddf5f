// Accessibility and layout check of the simulated page (the mock build) in
// Debian's Chromium, served under a strict content policy. Every panel, in the
// states a technician sees, at 1080 x 720 and 800 x 600, light and dark:
//   - axe-core finds no violation of any impact;
//   - no text overlaps other text or a control, no text is cut off (other than
//     deliberate ellipses), nothing makes the page scroll sideways, and no
//     identifier (serial, bus address, VID:PID) breaks over two lines;
//   - the page logs no error and no content-policy violation.
// Screenshots of every state go to the output directory for a look by eye.
// Usage: npm run build:mock && node scripts/check-page.mjs [outDir]
// (CHECK_ONLY=800x600-light runs one size and scheme.)
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { layoutProblems } from '../../tests/e2e/helpers/layout.mjs';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const root = join(ui, 'dist-mock');
const out = resolve(process.argv[2] ?? join(ui, '..', 'build', 'artifacts', 'page-check'));
mkdirSync(out, { recursive: true });
const axeSource = readFileSync(join(ui, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// The strictest policy the page has to live with: nothing inline, nothing evaluated.
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon', '.json': 'application/json' };

const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
  let file = join(root, path);
  try {
    if (!statSync(file).isFile()) file = join(root, 'index.html');
  } catch {
    file = join(root, 'index.html');
  }
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function check(page, label) {
  await sleep(250);
  const file = join(out, `${label}.png`);
  await page.screenshot({ path: file });
  const hasAxe = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!hasAxe) await page.evaluate(axeSource);
  const axe = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.impact} ${v.id}: ${v.help} — ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(' | ')}`);
  });
  const layout = await page.evaluate(layoutProblems);
  const headings = await page.evaluate(() => {
    const p = document.querySelector('[role=tabpanel]:not([hidden])');
    return p ? p.querySelectorAll('h1').length : 0;
  });
  const found = [...axe.map((a) => 'axe ' + a), ...layout.map((l) => 'layout ' + l), ...(headings === 1 ? [] : [`headings: the panel has ${headings} level-one headings`])];
  console.log(`${found.length ? '✗' : '✓'} ${label}${found.length ? '\n    ' + found.join('\n    ') : ''}`);
  return found.length;
}

/** Where the keyboard focus is: the element whose text starts with `want`. */
async function focusIs(page, label, want) {
  const text = await page.evaluate(() => (document.activeElement?.textContent ?? '').trim());
  const ok = text.startsWith(want);
  console.log(`${ok ? '✓' : '✗'} ${label}${ok ? '' : `: on “${text.slice(0, 40)}”, not “${want}”`}`);
  return ok ? 0 : 1;
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let failures = 0;
const pageErrors = [];
try {
  for (const [w, h] of [
    [1080, 720],
    [800, 600],
    [1920, 1080],
  ]) {
    for (const scheme of ['light', 'dark']) {
      const tag = `${w}x${h}-${scheme}`;
      if (process.env.CHECK_ONLY && !tag.includes(process.env.CHECK_ONLY)) continue;
      const page = await browser.newPage({ viewport: { width: w, height: h }, colorScheme: scheme });
      page.on('pageerror', (e) => pageErrors.push(`${tag}: ${e}`));
      page.on('console', (m) => (m.type() === 'error' || /Content.Security.Policy/i.test(m.text())) && pageErrors.push(`${tag}: ${m.text()}`));
      await page.goto(base);
      const tab = (name) => page.getByRole('tab', { name: new RegExp(`^${name}`) }).click();
      const run = async (name) => (failures += await check(page, `${tag}-${name}`));

      await page.getByText('Klemora DSP Controller').first().waitFor();
      await page.getByRole('button', { name: /Interfaces/ }).click();
      await run('devices');

      await tab('Connection');
      await page.getByRole('button', { name: 'Connect', exact: true }).click();
      await page.getByText(/Connected to/).first().waitFor();
      await page.getByLabel('Bytes (hex)').first().fill('a5 5a f8 00 16');
      await page.getByRole('button', { name: 'Send', exact: true }).first().click();
      await page.getByRole('button', { name: 'Receive', exact: true }).click();
      await page.locator('.advanced summary').click();
      await run('console');
      await page.getByRole('button', { name: 'Restart into bootloader…' }).click();
      await page.getByRole('dialog').waitFor();
      await run('console-restart-question');
      await page.getByRole('button', { name: 'Go back' }).click();

      await tab('Live meters');
      await sleep(1200);
      await run('meters');

      await tab('Firmware');
      await page.getByLabel('Firmware URL').fill('https://fw.example/stall/klemora.mva');
      await page.getByRole('button', { name: 'Fetch' }).click();
      await page.getByRole('button', { name: 'Cancel download' }).waitFor();
      await sleep(600);
      await run('firmware-download');
      await page.getByRole('button', { name: 'Cancel download' }).click();
      await page.getByText('Download cancelled.').waitFor();
      await page.getByLabel('Firmware URL').fill('https://fw.example/crc/klemora.mva');
      await page.getByRole('button', { name: 'Fetch' }).click();
      await page.getByText('Write plan').waitFor();
      await run('firmware-bad-crc');
      await tab('Flash');
      await run('flash-refused');

      await tab('Firmware');
      await page.getByRole('button', { name: 'Choose file…' }).click();
      await page.locator('#view-firmware .file-origin', { hasText: 'klemora-dsp-2.4.1.mva' }).waitFor();
      await run('firmware');
      await page.getByRole('button', { name: 'Go to Flash' }).click();
      // The console still holds the unit: the flash is refused until it lets go.
      await page.getByText('Disconnect the Connection console first', { exact: false }).waitFor();
      await run('flash-held');
      await page.getByRole('button', { name: 'Disconnect the console' }).click();
      await page.getByRole('button', { name: 'Write firmware…' }).and(page.locator(':enabled')).waitFor();
      await run('flash-setup');
      await page.getByRole('button', { name: 'Write firmware…' }).click();
      await page.getByRole('dialog').waitFor();
      await run('flash-confirm');
      await page.getByRole('button', { name: 'Write firmware', exact: true }).click();
      await page.getByText('Writing Code').first().waitFor({ timeout: 15000 });
      failures += await focusIs(page, `${tag}: focus when the flash starts`, 'Progress');
      await sleep(800);
      await run('flash-running');
      await page.locator('.outcome').waitFor({ timeout: 60000 });
      failures += await focusIs(page, `${tag}: focus when the flash ends`, 'Flash complete');
      await page.getByText(/back in application mode at/).first().waitFor({ timeout: 20000 });
      await run('flash-record');

      // A dry run on the unit, now back at a new address.
      await page.getByLabel(/Rehearse only/).check();
      await page.getByRole('button', { name: 'Start dry run…' }).click();
      await page.getByRole('button', { name: 'Start dry run', exact: true }).click();
      await page.locator('.outcome-amber').waitFor({ timeout: 60000 });
      await run('flash-dry-run');

      // A file rewritten behind the page's back, then a flash cancelled part-way.
      await tab('Firmware');
      await page.getByLabel('Firmware URL').fill('https://fw.example/fw/klemora.mva');
      await page.getByRole('button', { name: 'Fetch' }).click();
      await page.locator('#view-firmware .file-origin', { hasText: '/fw/' }).waitFor();
      await page.evaluate(() => window.tonvaleMock.rewriteTemp('other'));
      await tab('Flash');
      await page.getByRole('button', { name: 'Flash now…' }).click();
      await page.getByRole('button', { name: 'Write firmware', exact: true }).click();
      await page.locator('.outcome-bad').waitFor({ timeout: 20000 });
      await run('flash-file-changed');
      // Inspect again fetches the link again rather than adopting what the other window wrote.
      await page.getByRole('button', { name: 'Inspect again' }).click();
      await sleep(300);
      await page.waitForFunction(() => !document.querySelector('#view-firmware [aria-busy="true"]'));
      await page.getByText('Write plan').waitFor();
      await tab('Flash');
      await page.getByRole('button', { name: 'Write firmware…' }).click();
      await page.getByRole('button', { name: 'Write firmware', exact: true }).click();
      await page.getByText(/Writing Code/).first().waitFor({ timeout: 60000 });
      await page.getByRole('button', { name: 'Cancel…' }).click();
      await page.getByRole('button', { name: 'Stop the flash' }).click();
      await page.locator('.outcome-cancel').waitFor({ timeout: 20000 });
      await page.locator('.outcome details summary').click();
      await run('flash-error');

      await page.getByRole('button', { name: /Collapse the sidebar|Expand the sidebar/ }).click();
      await run('flash-error-sidebar-toggled');

      // The station: pin, run eight units with one failing, cancel behind its question, lock.
      await tab('Station');
      await run('station-empty');
      await page.getByRole('button', { name: 'Choose file…' }).click();
      await page.getByRole('button', { name: 'Pin this firmware' }).click();
      await page.getByText('SHA-256').waitFor();
      await page.getByRole('button', { name: 'Choose log file…' }).click();
      await page.getByRole('button', { name: 'Flash all attached' }).click();
      await page.getByRole('button', { name: 'Cancel the unit on port 1-8' }).waitFor();
      await sleep(1500);
      await run('station-running');
      await page.getByRole('button', { name: 'Cancel the unit on port 1-8' }).click();
      await page.getByRole('dialog').waitFor();
      failures += await focusIs(page, `${tag}: focus on the cancel question`, 'Go back');
      await run('station-cancel-question');
      await page.getByRole('button', { name: 'Cancel the flash' }).click();
      await page.getByText('Not running').waitFor({ timeout: 60000 });
      await run('station-done');
      await page.getByRole('button', { name: 'Lock station' }).click();
      await run('station-locked');
      await page.getByRole('button', { name: 'Unlock…' }).click();
      await page.getByRole('dialog').waitFor();
      await run('station-unlock-question');
      await page.getByLabel('Word to unlock').fill('unlock');
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Lock station' }).waitFor();
      await page.close();
    }
  }
} finally {
  await browser.close();
  server.close();
}
if (pageErrors.length) {
  console.log(`page errors:\n  ${pageErrors.join('\n  ')}`);
  failures += pageErrors.length;
}
console.log(`${failures === 0 ? 'no problems' : failures + ' problems'}; screenshots in ${out}`);
process.exit(failures === 0 ? 0 : 1);
