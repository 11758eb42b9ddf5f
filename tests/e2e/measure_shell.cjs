// Measures the real window: start to the page's first command, a trivial
// invoke round trip, 8 MiB of bytes to save_temp_mva, and the memory (PSS) of
// the whole process tree. Usage:
//   node tests/e2e/measure_shell.cjs [path/to/tonvale-demo] [runs]
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchTonvale, repoRoot } = require('./helpers/tonvale.cjs');

const binary = path.resolve(repoRoot, process.argv[2] || 'build/release/src/shell/tonvale-demo');
const runs = Number(process.argv[3] || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function startupOnce() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(binary, [], {
      env: {
        ...process.env,
        TONVALE_SMOKE_DIR: fs.mkdtempSync(path.join(os.tmpdir(), 'tonvale-measure-')),
        QTWEBENGINE_DISABLE_SANDBOX: '1',
        ...(process.env.DISPLAY ? {} : { QT_QPA_PLATFORM: 'offscreen' }),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (/^smoke: first command /m.test(err)) {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        child.kill('SIGKILL');
        resolve(ms);
      }
    });
    child.on('exit', () => reject(new Error(`exited before the first command:\n${err.slice(-2000)}`)));
  });
}

function pssKiB(rootPid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  let total = 0;
  const stack = [rootPid];
  const pids = [];
  while (stack.length) {
    const pid = stack.pop();
    pids.push(pid);
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {}
    stack.push(...(children.get(pid) || []));
  }
  return { total, processes: pids.length };
}

(async () => {
  const startup = [];
  for (let i = 0; i < runs; i++) startup.push(await startupOnce());
  console.log(`start to first command: median ${median(startup).toFixed(0)} ms  (runs: ${startup.map((x) => x.toFixed(0)).join(', ')})`);

  const app = await launchTonvale({ binary });
  try {
    const trip = await app.page.evaluate(async () => {
      const t = window.tonvale;
      for (let i = 0; i < 200; i++) await t.invoke('hid_check_device');
      const times = [];
      for (let i = 0; i < 2000; i++) {
        const s = performance.now();
        await t.invoke('hid_check_device');
        times.push(performance.now() - s);
      }
      times.sort((a, b) => a - b);
      return { median: times[1000], p90: times[1800] };
    });
    console.log(`invoke round trip (hid_check_device): median ${(trip.median * 1000).toFixed(0)} us, p90 ${(trip.p90 * 1000).toFixed(0)} us`);

    const bulk = await app.page.evaluate(async () => {
      const bytes = new Uint8Array(8 * 1024 * 1024);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 13)) & 0xff;
      const times = [];
      let file = null;
      for (let i = 0; i < 5; i++) {
        const s = performance.now();
        file = await window.tonvale.invoke('save_temp_mva', { bytes });
        times.push(performance.now() - s);
      }
      times.sort((a, b) => a - b);
      return { median: times[2], file };
    });
    const saved = fs.readFileSync(bulk.file);
    let same = saved.length === 8 * 1024 * 1024;
    for (let i = 0; same && i < saved.length; i++) same = saved[i] === ((i * 31 + (i >> 13)) & 0xff);
    console.log(`8 MiB to save_temp_mva: median ${bulk.median.toFixed(0)} ms, file ${bulk.file} ${same ? 'identical' : 'DIFFERS'}`);

    const pss = pssKiB(app.pid);
    console.log(`PSS of the process tree with the page loaded: ${(pss.total / 1024).toFixed(0)} MiB over ${pss.processes} processes`);
    if (!same) process.exitCode = 1;
  } finally {
    await app.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
