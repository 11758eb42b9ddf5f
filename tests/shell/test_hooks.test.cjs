// The test hooks stay in tonvale-demo: started with the smoke directory and
// both ways of asking the engine for a DevTools port, the product opens no
// listening socket and never touches the smoke directory, while the demo under
// the same variables does open its port (so the probe below can see one).
// Usage: node tests/shell/test_hooks.test.cjs path/to/tonvale path/to/tonvale-demo
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const [product, demo] = process.argv.slice(2).map((p) => path.resolve(p));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function parent(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return -1;  // gone meanwhile
  }
}

// The process and all its descendants.
function tree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const ppid = parent(entry);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const out = [];
  for (const stack = [root]; stack.length; ) {
    const pid = stack.pop();
    out.push(pid);
    stack.push(...(children.get(pid) || []));
  }
  return out;
}

const cmdline = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
};

// Renderers are forked from a zygote and keep its command line.
function renderer_started(root) {
  const pids = tree(root);
  const zygotes = new Set(pids.filter((pid) => cmdline(pid).includes('--type=zygote')));
  return pids.some((pid) => zygotes.has(parent(pid)) || cmdline(pid).includes('--type=renderer'));
}

// Listening TCP sockets (as "address:port" in hex) held by any of the pids.
function listening(pids) {
  const inodes = new Map();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === '0A') inodes.set(f[9], f[1]);
    }
  }
  const found = [];
  for (const pid of pids) {
    let fds = [];
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m && inodes.has(m[1])) found.push(inodes.get(m[1]));
      } catch {
        // closed meanwhile
      }
    }
  }
  return found;
}

const refused = (port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => (socket.destroy(), resolve(false)));
    socket.on('error', () => resolve(true));
  });

// Starts `binary` with every hook variable set; resolves once its page has a
// renderer, then watches it for `watchMs`.
async function observe(binary, watchMs) {
  const [viaVariable, viaFlags] = [await freePort(), await freePort()];
  const smokeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tonvale-hooks-'));
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      TONVALE_SMOKE_DIR: smokeDir,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${viaVariable}`,
      QTWEBENGINE_CHROMIUM_FLAGS: `--remote-debugging-port=${viaFlags}`,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      ...(process.env.DISPLAY ? {} : { QT_QPA_PLATFORM: 'offscreen' }),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let exited = false;
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.on('exit', () => (exited = true));
  const seen = { sockets: new Set(), smokeFiles: [], exited: false, output: () => output };
  try {
    const deadline = Date.now() + 90000;
    while (!renderer_started(child.pid)) {
      if (exited) throw new Error(`${binary} exited before its page started:\n${output.slice(-3000)}`);
      if (Date.now() > deadline) throw new Error(`${binary}: no renderer after 90 s:\n${output.slice(-3000)}`);
      await sleep(100);
    }
    for (const end = Date.now() + watchMs; Date.now() < end && !exited; await sleep(200)) {
      for (const s of listening(tree(child.pid))) seen.sockets.add(s);
    }
    seen.smokeFiles = fs.readdirSync(smokeDir);
    seen.exited = exited;
    seen.refused = [await refused(viaVariable), await refused(viaFlags)];
    return seen;
  } finally {
    if (!exited) child.kill('SIGKILL');
    fs.rmSync(smokeDir, { recursive: true, force: true });
  }
}

(async () => {
  // The product's page answers its first command and renders within a few
  // seconds of its renderer starting; the demo's hooks act well inside that.
  const quiet = await observe(product, 12000);
  const context = `--- tonvale output ---\n${quiet.output().slice(-3000)}`;
  assert.deepEqual([...quiet.sockets], [], `tonvale listens on a port\n${context}`);
  assert.deepEqual(quiet.refused, [true, true], `a DevTools port answers\n${context}`);
  assert.deepEqual(quiet.smokeFiles, [], `tonvale wrote into the smoke directory\n${context}`);
  assert.equal(quiet.exited, false, `tonvale quit as the smoke probe does\n${context}`);
  console.log('ok   tonvale: no listening socket, smoke directory untouched, still running');

  const control = await observe(demo, 3000);
  assert.ok(control.sockets.size > 0, `tonvale-demo opened no port:\n${control.output().slice(-3000)}`);
  console.log('ok   tonvale-demo under the same variables listens, as the e2e tests need');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
