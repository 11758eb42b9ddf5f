// The window helper against stand-in windows that never come up: each start
// must fail within its budget and name the step, and the watchdog must end a
// stalled script with its last step and the window's output. The per-test
// timeouts below only keep a regression from hanging the suite. With
// TONVALE_DEMO set, the real window on an X display of its own too.
// Usage: [TONVALE_DEMO=path/to/tonvale-demo] node --test tests/e2e/helpers/tonvale.test.cjs
'use strict';
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { startDisplay } = require('./display.cjs');
const { launchTonvale } = require('./tonvale.cjs');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tonvale-helper-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// An executable stand-in for the window: a node script that gets the
// debugging address the helper hands a real window.
function standIn(name, body) {
  const file = path.join(scratch, name);
  fs.writeFileSync(
    file,
    `#!${process.execPath}\n'use strict';\nconst [host, port] = process.env.QTWEBENGINE_REMOTE_DEBUGGING.split(':');\n${body}\n`,
    { mode: 0o755 },
  );
  return file;
}

const windows = [
  {
    name: 'takes the connection and never answers',
    body: `require('node:net').createServer(() => {}).listen(Number(port), host);
           console.log('listening');`,
    step: /^remote debugging: not ready/,
  },
  {
    name: 'never opens its port',
    body: `setInterval(() => {}, 1000);`,
    step: /^remote debugging: not ready/,
  },
  {
    name: 'exits at once',
    body: `console.error('cannot start'); process.exit(3);`,
    step: /^remote debugging: the window process exited[^]*cannot start/,
  },
  {
    name: 'answers the version probe and never completes the attach',
    body: `const server = require('node:http').createServer((req, res) =>
             res.end(JSON.stringify({ webSocketDebuggerUrl: 'ws://' + host + ':' + port + '/devtools/browser/x' })));
           server.on('upgrade', () => {});
           server.listen(Number(port), host);`,
    step: /connectOverCDP: Timeout \d+ms exceeded/,
  },
];

for (const window of windows) {
  test(`a window that ${window.name} fails its start, naming the step`, { timeout: 30000 }, async () => {
    const binary = standIn(`window-${windows.indexOf(window)}`, window.body);
    await assert.rejects(launchTonvale({ binary, timeoutMs: 3000 }), (e) => {
      assert.match(e.message, window.step);
      assert.match(e.message, /--- window output ---/);
      return true;
    });
  });
}

test('the watchdog ends a stalled script with its last step and kills the window', { timeout: 30000 }, async () => {
  const binary = standIn('stalled', `console.log('stalled window here'); setInterval(() => {}, 1000);`);
  const script = path.join(scratch, 'stalls.cjs');
  fs.writeFileSync(
    script,
    `const { launchTonvale, trace, watchdog } = require(${JSON.stringify(require.resolve('./tonvale.cjs'))});
     watchdog(1500);
     trace('waiting for a window that never comes');
     launchTonvale({ binary: ${JSON.stringify(binary)}, timeoutMs: 600000 });`,
  );
  const run = spawnSync(process.execPath, [script], { encoding: 'utf8', timeout: 25000 });
  assert.equal(run.status, 1, run.stderr);
  assert.match(run.stderr, /stalled: not done within 1500 ms; last step: window: started pid (\d+)/);
  assert.match(run.stderr, /--- output of window pid \d+ ---\nstalled window here/);
  const pid = Number(/last step: window: started pid (\d+)/.exec(run.stderr)[1]);
  assert.ok(await ended(pid), `window pid ${pid} still runs`);
});

// Whether `pid` is gone or a zombie, given a moment for the kill to land.
async function ended(pid) {
  for (let i = 0; i < 50; i++) {
    let state;
    try {
      state = /State:\s+(\w)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
    } catch {
      return true;
    }
    if (state === 'Z') return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

// libdbus starts a session bus for an X display by forking from a running
// thread, which can deadlock the sanitizer build's window: the window must
// never try. dbus-launch is what it would run; a stand-in records the attempt.
test('a window on an X display starts no session bus', { skip: !process.env.TONVALE_DEMO, timeout: 120000 }, async () => {
  const bin = path.join(scratch, 'bin');
  const attempts = path.join(scratch, 'dbus-launch.log');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'dbus-launch'), `#!/bin/sh\necho "$*" >> '${attempts}'\nexit 1\n`, { mode: 0o755 });
  const display = await startDisplay();
  try {
    const app = await launchTonvale({
      binary: process.env.TONVALE_DEMO,
      env: { DISPLAY: display.name, PATH: `${bin}:${process.env.PATH}` },
    });
    await app.close();
  } finally {
    await display.close();
  }
  assert.equal(fs.existsSync(attempts) ? fs.readFileSync(attempts, 'utf8') : '', '');
});
