// The window under the user's locale: the page speaks Vietnamese under a vi_*
// locale and English otherwise, and the numbers the page receives never depend
// on the locale (Vietnamese writes a decimal comma).
// Usage: node tests/e2e/locale.test.cjs path/to/tonvale-demo
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { launchTonvale } = require('./helpers/tonvale.cjs');

const VI = 'vi_VN.UTF-8';

// What the page shows under each locale: its <html lang> and the sidebar's names.
const LOCALES = [
  { locale: VI, lang: 'vi', meters: 'Đo mức trực tiếp', flash: 'Nạp firmware', status: /^(Trực tiếp|Đang chờ)/ },
  { locale: 'C.UTF-8', lang: 'en', meters: 'Live meters', flash: 'Flash', status: /^(Live|Waiting)/ },
];

async function underLocale(binary, want) {
  const app = await launchTonvale({ binary, env: { LANG: want.locale, LC_ALL: want.locale } });
  try {
    const { page } = app;
    await page.locator('#tab-meters').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), want.lang);
    assert.equal((await page.locator('#tab-meters .nav-label').textContent()).trim(), want.meters);
    assert.equal((await page.locator('#tab-flash .nav-label').textContent()).trim(), want.flash);
    // The tab is found by its name in the page's language, as a screen reader announces it.
    await page.getByRole('tab', { name: new RegExp(`^${want.meters}`) }).click();
    await page.waitForFunction(() => document.querySelectorAll('.meter-value')[0]?.textContent !== '—');
    assert.match((await page.locator('#view-meters .panel-actions [role=status]').textContent()).trim(), want.status);
    if (want.locale === VI) await metersIgnoreTheLocale(page);
    console.log(`ok   page under ${want.locale}: lang="${want.lang}", "${want.meters}"`);
    return true;
  } catch (e) {
    console.log(`FAIL page under ${want.locale}\n${e.stack}\n--- window output ---\n${app.output().slice(-3000)}`);
    return false;
  } finally {
    await app.close();
  }
}

async function metersIgnoreTheLocale(page) {
  // The engine took the locale over from the process.
  assert.match(await page.evaluate(() => navigator.language), /^vi\b/);
  const device = (await page.evaluate(() => window.tonvale.invoke('list_devices')))[0];
  const readings = [];
  for (let i = 0; i < 3; i++) {
    readings.push(
      await page.evaluate(({ bus, address }) => window.tonvale.invoke('get_monitor_data', { bus, address }), device),
    );
    await page.waitForTimeout(200);
  }
  const levels = readings.flatMap((r) => [r.in_l, r.in_r, r.out_l, r.out_r, r.out_sub, r.out_cen, r.out_mon]);
  // The demo's meters sweep smoothly: whole numbers of dB are the sign of a
  // decimal comma cutting the value off.
  assert.ok(levels.every(Number.isFinite), JSON.stringify(readings));
  assert.ok(levels.filter((v) => !Number.isInteger(v)).length >= levels.length - 2, JSON.stringify(readings));

  // The panel shows tenths with a point, not ".0" everywhere, and not a comma.
  await page.waitForTimeout(1000);
  const shown = await page.locator('.meter-value').allTextContents();
  assert.ok(shown.some((t) => /\.[1-9]/.test(t)), `meters show ${JSON.stringify(shown)}`);
  assert.ok(!shown.some((t) => /\d,\d/.test(t)), `meters show ${JSON.stringify(shown)}`);
  console.log(`ok   meters under ${VI}: ${levels.slice(0, 3).join(', ')} …; shown ${shown.join(' ')}`);
}

(async () => {
  const installed = execFileSync('locale', ['-a'], { encoding: 'utf8' }).split('\n');
  assert.ok(installed.includes('vi_VN.utf8'), `${VI} is not installed (scripts/bootstrap generates it)`);
  let failed = false;
  for (const want of LOCALES) if (!(await underLocale(process.argv[2], want))) failed = true;
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
