// The cases that could ship a wrong or stuck unit, on the real window: a file
// swapped after inspection, a damaged file, a dry run, an error, the record a
// technician keeps, a download that stalls, and the panels at 800 x 600.
import { createServer, type ServerResponse, type Server } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { layoutProblems } from './helpers/layout.mjs';
import { axeViolations, launchDemo, recordOf, type DemoWindow } from './page-demo';
import { buildMva, crc16xmodem } from './page-firmware';

const artifacts = join(process.env.TONVALE_ARTIFACTS ?? join(__dirname, '..', '..', 'build', 'artifacts'), 'e2e-page');

const quick = buildMva({ codeBytes: 8 * 4096, constBytes: 2 * 4096, configBytes: 600 });
const other = buildMva({ codeBytes: 3 * 4096, constBytes: 0, configBytes: 100 });
// The same content with a wrong stored CRC: same size and computed CRC as `quick`.
const damaged = quick.slice();
damaged[damaged.length - 4] ^= 0xff;

const hex4 = (n: number) => n.toString(16).toUpperCase().padStart(4, '0');
const computedCrc = (f: Uint8Array) => crc16xmodem(f.subarray(0, f.length - 4));
const storedCrc = (f: Uint8Array) => f[f.length - 4] | (f[f.length - 3] << 8);
const CRC_TEXT = `CRC file MVA sai: tính 0x${hex4(computedCrc(damaged))}, trong file 0x${hex4(storedCrc(damaged))}`;

let server: Server;
let base = '';
let demo: DemoWindow;
let page: Page;
// Stalled downloads still open, ended when the suite is done.
const stalled: ServerResponse[] = [];

const shot = (name: string) => page.screenshot({ path: join(artifacts, `page-${name}.png`) });
const tab = (name: string) => page.getByRole('tab', { name: new RegExp(`^${name}`) }).click();
const outcome = () => page.locator('.outcome');

type Answer = { ok: true; value: unknown } | { ok: false; error: string };
type Bridge = { invoke(c: string, a?: Record<string, unknown>): Promise<unknown>; listen(e: string, h: (p: unknown) => void): () => void };

/** A command straight through the bridge, as a second client of the back end would send it. */
function call(command: string, args: Record<string, unknown> = {}): Promise<Answer> {
  return page.evaluate(
    ([c, a]) =>
      (window as unknown as { tonvale: Bridge }).tonvale.invoke(c, a).then(
        (value) => ({ ok: true as const, value }),
        (e: unknown) => ({ ok: false as const, error: typeof e === 'string' ? e : String((e as { message?: string })?.message ?? e) }),
      ),
    [command, args] as const,
  );
}

interface Unit {
  bus: number;
  address: number;
  vendor_id: number;
  serial: string;
}
/** The controller in application mode, as the back end lists it. */
async function appUnits(): Promise<Unit[]> {
  const a = await call('list_devices');
  if (!a.ok) throw new Error(a.error);
  return (a.value as Unit[]).filter((d) => d.vendor_id === 0x8888).map(({ bus, address, vendor_id, serial }) => ({ bus, address, vendor_id, serial }));
}

let fetches = 0;
async function fetchInPage(file: string) {
  await tab('Firmware');
  // A new address for every fetch: a file fetched again must not be taken for
  // the copy already shown while the new one is still downloading.
  const url = `${base}/${file}?fetch=${++fetches}`;
  await page.getByLabel('Firmware URL').fill(url);
  await page.getByRole('button', { name: 'Fetch' }).click();
  await page.locator('#view-firmware .file-origin', { hasText: url }).waitFor();
  await page.getByText('Write plan').waitFor();
}

async function flashFromPage(dry = false) {
  await tab('Flash');
  await page.getByRole('button', { name: dry ? 'Start dry run…' : 'Write firmware…' }).click();
  await page.getByRole('dialog').waitFor();
  await page.getByRole('button', { name: dry ? 'Start dry run' : 'Write firmware', exact: true }).click();
  await outcome().waitFor({ timeout: 30_000 });
}

/** Collects the "flash-step" events from now on. */
const watchSteps = () =>
  page.evaluate(() => {
    const w = window as unknown as { tonvale: Bridge; seenSteps: unknown[]; stopSteps?: () => void };
    w.stopSteps?.();
    w.seenSteps = [];
    w.stopSteps = w.tonvale.listen('flash-step', (p) => w.seenSteps.push(p));
  });
const seenSteps = () => page.evaluate(() => (window as unknown as { seenSteps: { step: string; state: string }[] }).seenSteps.map((s) => `${s.step} ${s.state}`));

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  const files: Record<string, Uint8Array> = { '/quick.mva': quick, '/other.mva': other, '/damaged.mva': damaged };
  server = createServer((req, res) => {
    if (req.url === '/stall.mva') {
      // Headers and a first piece, then nothing: the download hangs until cancelled.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': quick.length });
      res.write(Buffer.from(quick.subarray(0, 4096)));
      stalled.push(res);
      return;
    }
    const body = files[(req.url ?? '').split('?')[0]];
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
  await page.getByText('Application mode').first().waitFor();
}, 120_000);

afterAll(async () => {
  for (const r of stalled) r.destroy();
  await demo?.close();
  await new Promise((ok) => server?.close(ok));
});

describe.sequential('flashing a technician can trust, on tonvale-demo', () => {
  beforeEach(({ task, onTestFailed }) => {
    onTestFailed(() => shot(`trust-failed-${task.name.replace(/\W+/g, '-').slice(0, 40)}`).then(() => undefined));
  });

  it('refuses a file swapped after inspection before any USB traffic', async () => {
    await fetchInPage('quick.mva');
    const before = await appUnits();
    expect(before).toHaveLength(1);
    // Another client rewrites the shared download file after the page inspected it.
    const swapped = await call('download_mva_url', { url: `${base}/other.mva` });
    expect(swapped.ok).toBe(true);
    const path = (swapped as { value: string }).value;

    await watchSteps();
    await flashFromPage();
    expect(await outcome().locator('.outcome-title').textContent()).toBe('Flash failed at “Check file”');
    expect(await outcome().locator('.outcome-lead').textContent()).toContain('The file changed since you inspected it');
    expect((await recordOf(page))['Controller now']).toBe('The controller was not touched: it is still in application mode.');
    // The page refused it itself: the back end never started a flash.
    expect(await seenSteps()).toEqual([]);
    expect(await appUnits()).toEqual(before);

    // Sent past the page, the back end refuses it on its own, before the restart.
    const forced = await call('flash_mva', { bus: before[0].bus, address: before[0].address, path, options: {}, expect: { size: quick.length, crc: computedCrc(quick) } });
    expect(forced).toEqual({
      ok: false,
      error: `file changed since inspection: expected ${quick.length} bytes with CRC 0x${hex4(computedCrc(quick))}, found ${other.length} bytes with CRC 0x${hex4(computedCrc(other))}`,
    });
    expect(await seenSteps()).toEqual(['check active', 'check failed']);
    expect(await appUnits()).toEqual(before);
  });

  it('looks at a changed file again from its link, not at what another client wrote', async () => {
    // The refusal above: its main button is "Inspect again", never "Flash again…".
    await tab('Flash');
    expect(await outcome().getByRole('button', { name: 'Flash again…' }).count()).toBe(0);
    await outcome().getByRole('button', { name: 'Inspect again' }).click();
    await page.locator('#view-firmware .file-origin', { hasText: '/quick.mva' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('#view-firmware [aria-busy="true"]'));
    // What is inspected now is the file at the link again, not the other client's.
    const size = await page.locator('#view-firmware .fact', { hasText: 'Size' }).locator('.fact-sub').textContent();
    expect(size?.replace(/,/g, '')).toContain(`${quick.length} bytes`);
  });

  it("refuses a flash while this window's console holds the unit, and lets go on request", async () => {
    await tab('Connection');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText(/Connected to/).first().waitFor();
    // A one-shot feature read goes through the console's own link instead of failing on its claim.
    await page.locator('.advanced summary').click();
    await page.getByRole('button', { name: 'Get', exact: true }).click();
    await page.locator('.h-item', { hasText: 'get_report feature' }).last().waitFor();
    expect(await page.locator('.h-item', { hasText: 'get_report feature' }).last().textContent()).toContain('(console link)');
    await tab('Flash');
    const write = page.getByRole('button', { name: 'Write firmware…' });
    expect(await write.isDisabled()).toBe(true);
    expect(await page.locator('#flash-why').textContent()).toMatch(/^Disconnect the Connection console first/);
    await page.getByRole('button', { name: 'Disconnect the console' }).click();
    await expect.poll(() => write.isEnabled()).toBe(true);
    await tab('Connection');
    expect(await page.locator('.conn-state').textContent()).toContain('Not connected');
  });

  it('cannot start a damaged file, and forced through the command leaves the unit in application mode', async () => {
    await fetchInPage('damaged.mva');
    await tab('Flash');
    const write = page.getByRole('button', { name: 'Write firmware…' });
    expect(await write.isDisabled()).toBe(true);
    expect(await page.locator('#flash-why').textContent()).toContain(
      `its CRC does not match (computed 0x${hex4(computedCrc(damaged))}, stored 0x${hex4(storedCrc(damaged))})`,
    );

    const before = await appUnits();
    const path = ((await call('download_mva_url', { url: `${base}/damaged.mva` })) as { value: string }).value;
    await watchSteps();
    const forced = await call('flash_mva', { bus: before[0].bus, address: before[0].address, path, options: {} });
    expect(forced).toEqual({ ok: false, error: CRC_TEXT });
    expect(await seenSteps()).toEqual(['check active', 'check failed']);
    expect(await appUnits()).toEqual(before);
  });

  it('explains an error in English and keeps the raw text under Details', async () => {
    await fetchInPage('quick.mva');
    const before = await appUnits();
    // Same size and computed CRC, so the page's own look passes; the stored CRC is wrong.
    expect((await call('download_mva_url', { url: `${base}/damaged.mva` })).ok).toBe(true);
    await flashFromPage();
    const o = outcome();
    expect(await o.locator('.outcome-title').textContent()).toBe('Flash failed at “Check file”');
    expect(await o.locator('.outcome-lead').textContent()).toContain(
      `The firmware file is damaged: its content has checksum 0x${hex4(computedCrc(damaged))}, but the file says 0x${hex4(storedCrc(damaged))}.`,
    );
    expect(await o.locator('.action').textContent()).toBe('Get a fresh copy of the firmware file, then inspect it again.');
    const raw = o.locator('.outcome-error');
    const open = () => o.locator('details.details').evaluate((d) => (d as HTMLDetailsElement).open);
    expect(await open()).toBe(false);
    await o.locator('summary', { hasText: 'Details' }).click();
    expect(await open()).toBe(true);
    expect(await raw.textContent()).toBe(CRC_TEXT);
    expect(await page.locator('.log').textContent()).toContain(CRC_TEXT);
    expect(await appUnits()).toEqual(before);
    await o.scrollIntoViewIfNeeded();
    await shot('flash-error');
  });

  it('answers a device-list refresh while a download stalls, and cancels the download', async () => {
    await fetchInPage('quick.mva');
    const path = ((await call('download_mva_url', { url: `${base}/quick.mva` })) as { value: string }).value;
    await page.getByLabel('Firmware URL').fill(`${base}/stall.mva`);
    await page.getByRole('button', { name: 'Fetch' }).click();
    // The first piece has arrived: the back end is inside the download.
    await page.locator('.download [role=status]', { hasText: /of/ }).waitFor();

    const ms = await page.evaluate(async () => {
      const t: number[] = [];
      const bridge = (window as unknown as { tonvale: Bridge }).tonvale;
      for (let i = 0; i < 5; i++) {
        const t0 = performance.now();
        await bridge.invoke('list_devices');
        t.push(performance.now() - t0);
      }
      return t;
    });
    // Every list answered while the download was still hanging.
    expect(await page.getByRole('button', { name: 'Cancel download' }).isVisible()).toBe(true);
    expect(ms).toHaveLength(5);
    writeFileSync(join(artifacts, 'list-during-download.json'), JSON.stringify({ list_devices_ms: ms.map((x) => Math.round(x * 10) / 10) }) + '\n');
    console.log(`list_devices during a stalled download: ${ms.map((x) => x.toFixed(1)).join(', ')} ms`);

    await page.getByRole('button', { name: 'Cancel download' }).click();
    await page.getByText('Download cancelled. The firmware loaded before is unchanged.').waitFor();
    // The file loaded before is intact: a cancelled download never replaces it.
    const kept = await call('inspect_mva', { path });
    expect(kept.ok).toBe(true);
    const mva = (kept as { value: { mva: { total_size: number; crc_computed: number } } }).value.mva;
    expect([mva.total_size, mva.crc_computed]).toEqual([quick.length, computedCrc(quick)]);
  });

  it('shows a dry run in amber and unticks it', async () => {
    await fetchInPage('quick.mva');
    await tab('Flash');
    const box = page.getByRole('checkbox', { name: /Rehearse only/ });
    await box.check();
    await flashFromPage(true);
    const o = outcome();
    expect(await o.getAttribute('class')).toContain('outcome-amber');
    expect(await o.locator('.outcome-title').textContent()).toBe('Dry run finished — nothing was written.');
    expect(await o.locator('.outcome-lead').textContent()).toContain('The controller is waiting in its bootloader; flash it to bring it back.');
    expect((await recordOf(page))['Would write']).toBe('Code, Const, Config');
    expect(await box.isChecked()).toBe(false);
    expect(await page.getByRole('button', { name: 'Flash now…' }).isEnabled()).toBe(true);
    // The sidebar says so too: a unit left in its bootloader gets no green tick.
    expect(await page.locator('.foot-status').getAttribute('class')).toContain('status-amber');
    await shot('flash-dry-run');
  });

  it('keeps a record with serial, version, CRC, duration and outcome, the same copied and saved', async () => {
    // Bring the unit back from the dry run's bootloader.
    await page.getByRole('button', { name: 'Flash now…' }).click();
    await page.getByRole('button', { name: 'Write firmware', exact: true }).click();
    await page.locator('.outcome .outcome-title', { hasText: 'Flash complete' }).waitFor({ timeout: 30_000 });
    await page.locator('.outcome-lead', { hasText: 'back in application mode' }).waitFor({ timeout: 30_000 });

    // The clipboard and the save dialog stay out of the test: catch what they would get.
    await page.evaluate(() => {
      const w = window as unknown as { copied: string[]; saved: { name: string; blob: Blob }[] };
      w.copied = [];
      w.saved = [];
      navigator.clipboard.writeText = async (t: string) => void w.copied.push(t);
      let last: Blob | null = null;
      URL.createObjectURL = (b: Blob | MediaSource) => ((last = b as Blob), 'blob:caught');
      HTMLAnchorElement.prototype.click = function (this: HTMLAnchorElement) {
        if (last) w.saved.push({ name: this.download, blob: last });
      };
    });
    await page.getByRole('button', { name: 'Copy record' }).click();
    await page.getByRole('button', { name: 'Save record…' }).click();
    const { copied, saved, name } = await page.evaluate(async () => {
      const w = window as unknown as { copied: string[]; saved: { name: string; blob: Blob }[] };
      return { copied: w.copied, saved: await Promise.all(w.saved.map((s) => s.blob.text())), name: w.saved.map((s) => s.name) };
    });
    expect(copied).toHaveLength(1);
    expect(saved).toEqual(copied);
    expect(name[0]).toMatch(/^tonvale-flash-KL-000001-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.txt$/);
    const text = copied[0];
    const field = (k: string) => new RegExp(`^${k}: *(.*)$`, 'm').exec(text)?.[1];
    expect(field('Serial')).toMatch(/^KL-000001/);
    expect(field('Version')).toBe('1.2.5-e2e');
    expect(field('CRC')).toBe(`0x${hex4(computedCrc(quick))} (matches the file’s own)`);
    expect(field('Duration')).toMatch(/^\d+\.\d s$/);
    expect(field('Result')).toBe('Flash complete');
    expect(field('Controller now')).toMatch(/^The controller is back in application mode at \d+:\d+/);
    expect(text).toMatch(/\nOutcome:\n {2}Flash complete\n {2}Written: Code, Const, Config\n/);
    expect(text).toContain('Firmware upload complete - chip rebooting');
    await outcome().scrollIntoViewIfNeeded();
    await shot('flash-record');
  });

  it('lays every panel out at 800 x 600 without overlapping or cut-off content, and each passes an accessibility scan', async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      expect(await page.evaluate(() => [innerWidth, innerHeight])).toEqual([800, 600]);
      const found: Record<string, string[]> = {};
      const panels = ['devices', 'console', 'meters', 'firmware', 'flash', 'station'];
      // Both languages: the Vietnamese labels are longer, and each has its own names to announce.
      for (const [lang, choice] of [
        ['en', /^English/],
        ['vi', /^Tiếng Việt/],
      ] as const) {
        await page.getByRole('button', { name: choice }).click();
        expect(await page.evaluate(() => document.documentElement.lang)).toBe(lang);
        for (const name of panels) {
          await page.locator(`#tab-${name}`).click();
          // The meters need a moment for their first readings.
          await page.waitForTimeout(name === 'meters' ? 1500 : 300);
          await shot(`800x600-${name}-${lang}`);
          found[`${name}-${lang}`] = [...(await page.evaluate(layoutProblems)), ...(await axeViolations(page))];
        }
      }
      expect(found).toEqual(Object.fromEntries(['en', 'vi'].flatMap((l) => panels.map((p) => [`${p}-${l}`, []]))));
    } finally {
      await page.getByRole('button', { name: /^English/ }).click();
      await page.setViewportSize({ width: 1080, height: 720 });
    }
  });
});
