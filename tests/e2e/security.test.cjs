// The page as untrusted input, in the real window: it reads no file:// URL,
// runs only its packaged scripts, sends nothing out on its own, opens the
// system browser only from a user's click and cannot leave the packaged page.
// Starts its own X display (Xvfb): the system browser is reached through
// xdg-open, which a stand-in on PATH records. Usage:
//   node tests/e2e/security.test.cjs path/to/tonvale-demo
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startDisplay } = require('./helpers/display.cjs');
const { launchTonvale, repoRoot, trace, bounded, watchdog } = require('./helpers/tonvale.cjs');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tonvale-security-'));
const opened = path.join(scratch, 'opened.log');
fs.mkdirSync(path.join(scratch, 'bin'));
fs.writeFileSync(path.join(scratch, 'bin', 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
fs.writeFileSync(path.join(scratch, 'probe.js'), 'window.__fromDisk = true;');
const openedUrls = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
const aPng = path.join(repoRoot, 'tests', 'shell', 'page', 'icons', '32x32.png');

// A loopback server standing for anywhere the page could send data.
const seen = [];
const server = http.createServer((req, res) => {
  seen.push(`http ${req.url}`);
  res.writeHead(200, { 'Access-Control-Allow-Origin': '*' }).end('ok');
});
server.on('upgrade', (req, socket) => {
  seen.push(`ws ${req.url}`);
  socket.destroy();
});
const outside = () => `http://127.0.0.1:${server.address().port}`;

// Runs `expression` in the page without a user gesture (Playwright's own
// evaluate counts as one), once the last gesture has expired.
async function withoutGesture(app, expression) {
  const session = await app.page.context().newCDPSession(app.page);
  const active = () =>
    session.send('Runtime.evaluate', { expression: 'navigator.userActivation.isActive', returnByValue: true });
  const deadline = Date.now() + 10000;
  while ((await active()).result.value) {
    assert.ok(Date.now() < deadline, 'the page kept its user activation');
    await new Promise((r) => setTimeout(r, 200));
  }
  const { result, exceptionDetails } = await session.send('Runtime.evaluate', {
    expression: `(() => { if (navigator.userActivation.isActive) throw new Error('activated'); ${expression} })()`,
    awaitPromise: true,
    returnByValue: true,
  });
  await session.detach();
  assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
  return result.value;
}

const settle = (page) => page.waitForTimeout(1500);

const checks = {
  async 'no file:// URL can be read, listed, shown or run'(app) {
    const results = await app.page.evaluate(
      async ({ png, script }) => {
        const outcome = (p) => p.then((v) => `read ${String(v).slice(0, 40)}`, () => 'failed');
        const xhr = () => {
          try {
            const x = new XMLHttpRequest();
            x.open('GET', 'file:///etc/passwd', false);
            x.send();
            return `read ${x.status} ${x.responseText.slice(0, 40)}`;
          } catch {
            return 'failed';
          }
        };
        const element = (tag, url) =>
          new Promise((resolve) => {
            const el = document.createElement(tag);
            el.onload = () => resolve(`loaded ${window.__fromDisk === true}`);
            el.onerror = () => resolve('failed');
            el.src = url;
            document.head.appendChild(el);
          });
        return {
          fetch: await outcome(fetch('file:///etc/passwd').then((r) => r.text())),
          listing: await outcome(fetch('file:///etc/').then((r) => r.text())),
          syncXhr: xhr(),
          image: await element('img', `file://${png}`),
          script: await element('script', `file://${script}`),
          ranFromDisk: window.__fromDisk === true,
        };
      },
      { png: aPng, script: path.join(scratch, 'probe.js') },
    );
    assert.deepEqual(results, {
      fetch: 'failed',
      listing: 'failed',
      syncXhr: 'failed',
      image: 'failed',
      script: 'failed',
      ranFromDisk: false,
    });
    await app.page.evaluate(() => {
      const frame = document.createElement('iframe');
      frame.src = 'file:///etc/';
      document.body.appendChild(frame);
    });
    await settle(app.page);
    assert.deepEqual(
      app.page.frames().map((f) => f.url()).filter((u) => u.startsWith('file:')),
      [],
    );
  },

  async 'only packaged scripts run: no inline script, handler, string code or inline style'(app) {
    const ran = await app.page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = true;';
      document.head.appendChild(script);
      setTimeout('window.__timerString = true;', 0);
      const box = document.createElement('div');
      box.innerHTML = '<img src="/no-such.png" onerror="window.__handler = true"><p style="color: rgb(1, 2, 3)">x</p>';
      document.body.appendChild(box);
      await new Promise((r) => setTimeout(r, 500));
      return {
        inline: window.__inline === true,
        timerString: window.__timerString === true,
        handler: window.__handler === true,
        inlineStyle: getComputedStyle(box.querySelector('p')).color === 'rgb(1, 2, 3)',
      };
    });
    assert.deepEqual(ran, { inline: false, timerString: false, handler: false, inlineStyle: false });
  },

  async 'nothing the page holds reaches another host by request or socket'(app) {
    await app.page.evaluate(async (base) => {
      const tries = [
        fetch(`${base}/fetch?secret`, { mode: 'no-cors' }).catch(() => null),
        new Promise((resolve) => {
          const img = new Image();
          img.onload = img.onerror = resolve;
          img.src = `${base}/img?secret`;
        }),
        new Promise((resolve) => {
          const ws = new WebSocket(`${base.replace('http', 'ws')}/ws?secret`);
          ws.onerror = ws.onclose = resolve;
        }),
      ];
      try {
        navigator.sendBeacon(`${base}/beacon?secret`, 'secret');
      } catch {
        // refused outright is fine too
      }
      await Promise.all(tries);
    }, outside());
    await settle(app.page);
    assert.deepEqual(seen, []);
  },

  async "a user's click on an external link opens the system browser"(app) {
    await app.page.evaluate((url) => {
      const a = document.createElement('a');
      a.id = 'external-link';
      a.href = url;
      a.target = '_blank';
      a.textContent = 'manual';
      a.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 100000; background: white';
      document.body.appendChild(a);
    }, `${outside()}/clicked`);
    await app.page.click('#external-link');
    const deadline = Date.now() + 10000;
    while (!openedUrls().length && Date.now() < deadline) await app.page.waitForTimeout(100);
    assert.deepEqual(openedUrls(), [`${outside()}/clicked`]);
    await app.page.evaluate(() => document.getElementById('external-link').remove());
  },

  async 'script alone opens nothing and does not navigate the window away'(app) {
    const before = openedUrls().length;
    const base = outside();
    await withoutGesture(
      app,
      `const base = ${JSON.stringify(base)};
       window.open(base + '/window-open?secret');
       const link = (href, target) => {
         const a = document.createElement('a');
         a.href = href;
         if (target) a.target = target;
         document.body.appendChild(a);
         a.click();
         a.remove();
       };
       link(base + '/blank-click?secret', '_blank');
       link(base + '/link-click?secret');
       const form = document.createElement('form');
       form.action = base + '/form?secret';
       form.method = 'get';
       document.body.appendChild(form);
       form.submit();
       location.href = base + '/location?secret';`,
    );
    await settle(app.page);
    assert.deepEqual(openedUrls().slice(before), []);
    assert.deepEqual(seen, []);
    assert.match(app.page.url(), /^app:\/\/localhost\//);
  },

  async 'the main frame comes back to the packaged page from about:, blob: and data: URLs'(app) {
    const targets = [
      'about:blank',
      'about:srcdoc',
      "URL.createObjectURL(new Blob(['<p>elsewhere</p>'], { type: 'text/html' }))",
      'data:text/html,<p>elsewhere</p>',
    ];
    for (const target of targets) {
      const url = target.startsWith('URL.') ? target : JSON.stringify(target);
      await app.page.evaluate(`location.href = ${url};`);
      await app.page.waitForTimeout(1000);
      await app.page.waitForFunction(
        () => location.href.startsWith('app://localhost/') && !!window.tonvale && !!document.querySelector('#root *'),
        null,
        { timeout: 20000 },
      );
      const devices = await app.page.evaluate(() => window.tonvale.invoke('list_devices'));
      assert.ok(Array.isArray(devices), target);
    }
  },
};

// A check that hangs fails alone, within this limit, with the window's output.
const CHECK_LIMIT_MS = 60000;
// The whole run ends before its runner's own limit (300 s) would kill it silently.
const RUN_LIMIT_MS = 240000;

// True if the page still runs script: a check that timed out against a page
// that does not means every check after it would only time out too.
const answers = (app) =>
  bounded('the page', app.page.evaluate(() => true), 5000).then(
    () => true,
    () => false,
  );

(async () => {
  watchdog(RUN_LIMIT_MS);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const display = await startDisplay();
  const app = await launchTonvale({
    binary: process.argv[2],
    env: { DISPLAY: display.name, PATH: `${path.join(scratch, 'bin')}:${process.env.PATH}` },
  });
  let failed = 0;
  try {
    const names = Object.keys(checks);
    for (const [index, name] of names.entries()) {
      try {
        trace(`check: ${name}`);
        await bounded(name, checks[name](app), CHECK_LIMIT_MS);
        console.log(`ok   ${name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}\n${e.stack}`);
        if (!(await answers(app))) {
          const rest = names.slice(index + 1);
          failed += rest.length;
          console.log(`FAIL the page stopped answering during "${name}"; not run: ${rest.join('; ') || '(none)'}`);
          break;
        }
      }
    }
  } finally {
    if (failed) console.log(`--- window output ---\n${app.output().slice(-4000)}`);
    await app.close();
    await display.close();
    server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  trace('done');
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
