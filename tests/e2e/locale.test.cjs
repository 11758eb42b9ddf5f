// The meters under a decimal-comma locale: the window adopts the user's
// locale, and the numbers the page receives must not depend on it.
// Usage: node tests/e2e/locale.test.cjs path/to/tonvale-demo
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { launchTonvale } = require('./helpers/tonvale.cjs');

const LOCALE = 'vi_VN.UTF-8';

(async () => {
  const installed = execFileSync('locale', ['-a'], { encoding: 'utf8' }).split('\n');
  assert.ok(installed.includes('vi_VN.utf8'), `${LOCALE} is not installed (scripts/bootstrap generates it)`);

  const app = await launchTonvale({ binary: process.argv[2], env: { LANG: LOCALE, LC_ALL: LOCALE } });
  let failed = false;
  try {
    const { page } = app;
    // The engine took the locale over from the process.
    assert.match(await page.evaluate(() => navigator.language), /^vi\b/);

    await page.getByRole('tab', { name: /^Live meters/ }).click();
    await page.waitForFunction(() => document.querySelectorAll('.meter-value')[0]?.textContent !== '—');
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

    // The panel shows tenths, not ".0" everywhere.
    await page.waitForTimeout(1000);
    const shown = await page.locator('.meter-value').allTextContents();
    assert.ok(shown.some((t) => /\.[1-9]/.test(t)), `meters show ${JSON.stringify(shown)}`);
    console.log(`ok   meters under ${LOCALE}: ${levels.slice(0, 3).join(', ')} …; shown ${shown.join(' ')}`);
  } catch (e) {
    failed = true;
    console.log(`FAIL meters under ${LOCALE}\n${e.stack}\n--- window output ---\n${app.output().slice(-3000)}`);
  } finally {
    await app.close();
  }
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
