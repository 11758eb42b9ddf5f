// Starts a Tonvale window (tonvale-demo by default) with its remote debugging
// port open and attaches Playwright to the real page inside it.
//
//   const { launchTonvale } = require('../helpers/tonvale.cjs');
//   const app = await launchTonvale({ binary: 'build/dev/src/shell/tonvale-demo' });
//   await app.page.getByText('DSP Controller').waitFor();
//   await app.close();
//
// `args` go to the binary (tonvale-demo's --sim-controllers, --sim-script);
// `env` is added to the window's environment.
//
// Every step of starting and closing prints a timed line on stderr, and the
// whole start has one budget (timeoutMs, 60 s by default). With
// TONVALE_E2E_STACKS=1 a window that fails to start or stalls is shown with
// gdb's stacks of its threads.
//
// playwright-core comes from ui/node_modules (a devDependency of the page).
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..', '..', '..');

function loadPlaywright() {
  try {
    return require('playwright-core');
  } catch {
    return require(path.join(repoRoot, 'ui', 'node_modules', 'playwright-core'));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Seconds since this process started, for the step lines below.
const since = () => (performance.now() / 1000).toFixed(1).padStart(6);

// One line per step of starting or closing a window, so a run that stalls
// shows where it stopped.
let lastStep = '(none)';
function trace(message) {
  lastStep = message;
  process.stderr.write(`[${since()} s] ${message}\n`);
}

// Windows started and not yet closed, for the watchdog.
const live = new Set();

// Ends the script once `ms` pass, saying which step it was at, with the output
// of the windows still open, which it kills: a stalled run fails on its own
// and legibly instead of being killed silently by the test runner. The timer
// holds the process open: a script waiting on nothing cannot end with success
// by running out of things to do. Returns a function that disarms it.
function watchdog(ms) {
  const timer = setTimeout(() => {
    process.stderr.write(`[${since()} s] stalled: not done within ${ms} ms; last step: ${lastStep}\n`);
    for (const window of live) {
      process.stderr.write(`--- output of window pid ${window.pid} ---\n${window.output().slice(-4000)}\n`);
      process.stderr.write(`${stacksOf(window.pid)}\n`);
      window.kill();
    }
    process.exit(1);
  }, ms);
  return () => clearTimeout(timer);
}

// Rejects with `what` named once `ms` pass without an answer.
function bounded(what, promise, ms) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function getJson(url) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { timeout: 2000 }, (res) => {
        let body = '';
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => {
          try {
            resolve(JSON.parse(body));
          } catch (e) {
            reject(e);
          }
        });
      })
      .on('timeout', function () {
        this.destroy(new Error(`${url}: no answer`));
      })
      .on('error', reject);
  });
}

// With TONVALE_E2E_STACKS set, the threads' stacks of a window that failed to
// start or stalled, through gdb: where the window itself stood.
function stacksOf(pid) {
  if (!process.env.TONVALE_E2E_STACKS) return '';
  const gdb = spawnSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'thread apply all bt 30'], {
    encoding: 'utf8',
    timeout: 60000,
  });
  return `\n--- stacks of pid ${pid} ---\n${gdb.stdout || ''}${gdb.error ? gdb.error.message : ''}`;
}

// Polls `probe` until it yields a value, the window exits or `deadline` passes.
async function waitFor(what, probe, deadline, exited) {
  for (;;) {
    if (exited()) throw new Error(`${what}: the window process exited`);
    try {
      const value = await probe();
      if (value) return value;
    } catch {
      // not up yet
    }
    if (Date.now() > deadline) throw new Error(`${what}: not ready in time`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Qt 6.4's engine (Chromium 102) lacks Element.checkVisibility, which
// Playwright's utility world calls; define it in every world of the page.
const CHECK_VISIBILITY = `(() => {
  if (Element.prototype.checkVisibility) return;
  Element.prototype.checkVisibility = function (options) {
    options = options || {};
    if (!this.isConnected) return false;
    for (let e = this; e; e = e.parentElement || (e.getRootNode() && e.getRootNode().host)) {
      const style = getComputedStyle(e);
      if (style.display === 'none') return false;
      if ((options.checkOpacity || options.opacityProperty) && style.opacity === '0') return false;
      if (e.nodeType !== 1 || e === document.documentElement) break;
    }
    if (options.checkVisibilityCSS || options.visibilityProperty) {
      if (getComputedStyle(this).visibility !== 'visible') return false;
    }
    return true;
  };
})();`;

async function installCheckVisibility(page) {
  const session = await page.context().newCDPSession(page);
  const define = (contextId) =>
    session.send('Runtime.evaluate', { expression: CHECK_VISIBILITY, contextId }).catch(() => {});
  // Every execution context, present (replayed by Runtime.enable) and future,
  // including the isolated world Playwright creates for itself.
  session.on('Runtime.executionContextCreated', ({ context }) => define(context.id));
  await session.send('Runtime.enable');
  await session.send('Page.addScriptToEvaluateOnNewDocument', { source: CHECK_VISIBILITY });
  return session;
}

const NO_SESSION_BUS = 'unix:path=/nonexistent/tonvale-e2e-bus';

async function launchTonvale(options = {}) {
  const binary = path.resolve(repoRoot, options.binary || 'build/dev/src/shell/tonvale-demo');
  const port = options.port || (await freePort());
  const extra = options.env || {};
  const display = 'DISPLAY' in extra ? extra.DISPLAY : process.env.DISPLAY;
  const env = {
    ...process.env,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    // A session bus that is not there, so none is started. Without the
    // variable, libdbus starts a bus for an X display by forking from the
    // window's D-Bus thread; in the sanitizer build that child can deadlock in
    // the allocator, and the window waits on it forever with its debugging
    // port open.
    DBUS_SESSION_BUS_ADDRESS: NO_SESSION_BUS,
    ...(display ? {} : { QT_QPA_PLATFORM: 'offscreen' }),
    ...extra,
  };
  const child = spawn(binary, options.args || [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  trace(`window: started pid ${child.pid}, debugging port ${port}`);
  let output = '';
  let exited = false;
  const entry = { pid: child.pid, output: () => output, kill: () => child.kill('SIGKILL') };
  live.add(entry);
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.on('exit', (code, signal) => {
    exited = true;
    live.delete(entry);
    trace(`window: pid ${child.pid} exited (${signal || code})`);
  });

  // One budget for the whole start, whichever step takes it.
  const timeoutMs = options.timeoutMs || 60000;
  const deadline = Date.now() + timeoutMs;
  const left = () => Math.max(1, deadline - Date.now());
  let browser;
  try {
    await waitFor('remote debugging', () => getJson(`http://127.0.0.1:${port}/json/version`), deadline, () => exited);
    trace('window: debugging port answers');
    const { chromium } = loadPlaywright();
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true, timeout: left() });
    trace('window: Playwright attached');
    const page = await waitFor(
      'the page',
      async () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('app://') || p.url().startsWith('http://localhost:5173')),
      deadline,
      () => exited,
    );
    trace(`window: page ${page.url()}`);
    await bounded('installing checkVisibility', installCheckVisibility(page), left());
    await page.waitForFunction(() => window.tonvale && window.tonvale.ready.then(() => true), null, { timeout: left() });
    trace('window: bridge ready');
    return {
      browser,
      page,
      port,
      pid: child.pid,
      output: () => output,
      // Bounded: a window that stops answering must fail its test, not hang the suite.
      async close() {
        trace('window: closing');
        await bounded('closing the debugging connection', browser.close(), 5000).catch((e) => trace(e.message));
        if (!exited) {
          const gone = new Promise((r) => (exited ? r() : child.once('exit', r)));
          child.kill('SIGTERM');
          try {
            await bounded(`pid ${child.pid} after SIGTERM`, gone, 10000);
          } catch (e) {
            trace(e.message);
            child.kill('SIGKILL');
            await bounded(`pid ${child.pid} after SIGKILL`, gone, 5000).catch((e2) => trace(e2.message));
          }
        }
        trace('window: closed');
      },
    };
  } catch (e) {
    trace(`window: failed to start: ${e.message.split('\n')[0]}`);
    if (browser) browser.close().catch(() => {});
    const stacks = exited ? '' : stacksOf(child.pid);
    child.kill('SIGKILL');
    e.message += `\n--- window output ---\n${output.slice(-4000)}${stacks}`;
    throw e;
  }
}

module.exports = { launchTonvale, installCheckVisibility, repoRoot, freePort, getJson, trace, bounded, watchdog };
