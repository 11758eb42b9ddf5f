// The window against a bare Qt WebEngine window (bench/bare_window.cpp), in
// the same run and alternating, so both see the same machine:
//   - start to first script: tonvale-demo's first bridge command (its smoke
//     hook) against the bare page's first console line;
//   - PSS of the whole process tree, idle a while after the page loaded;
//   - 8 MiB handed over through the bridge to save_temp_mva, as the page sends
//     it (Uint8Array) and as a plain array (JSON text), and a trivial call's
//     round trip, tonvale-demo only.
// With a second build directory, that build's tonvale-demo ("before") runs in
// the same rounds too, so a change is measured against the code it replaces
// on the same machine at the same moment.
// Prints figures, never judges them. Usage (Qt WebEngine as root needs
// QTWEBENGINE_DISABLE_SANDBOX=1, set here; without DISPLAY it runs offscreen):
//   node bench/window.bench.cjs [build dir, default build/release] [rounds, default 5] [build dir before]
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..');
const build = path.resolve(repoRoot, process.argv[2] || 'build/release');
const rounds = Number(process.argv[3] || 5);
const idleMs = Number(process.env.IDLE_MS || 5000);
const before = process.argv[4] ? path.resolve(repoRoot, process.argv[4]) : null;
const windows = {
  tonvale: { binary: path.join(build, 'src/shell/tonvale-demo'), marker: /^smoke: first command /m },
  bare: { binary: path.join(build, 'bench/bare_window'), marker: /^bare: first script /m },
};
if (before) windows.before = { binary: path.join(before, 'src/shell/tonvale-demo'), marker: windows.tonvale.marker };
for (const w of Object.values(windows)) {
  if (!fs.existsSync(w.binary)) throw new Error(`${w.binary} is missing: build it with -DTONVALE_BENCH=ON`);
}
const { chromium } = require(path.join(repoRoot, 'ui', 'node_modules', 'playwright-core'));
const { freePort, getJson } = require(path.join(repoRoot, 'tests', 'e2e', 'helpers', 'tonvale.cjs'));
const { tree, pssKiB, cpuMs } = require('./proc.cjs');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function start(binary, env) {
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      ...(process.env.DISPLAY ? {} : { QT_QPA_PLATFORM: 'offscreen' }),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.err = '';
  child.stderr.on('data', (d) => (child.err += d));
  child.gone = new Promise((r) => child.once('exit', r));
  return child;
}

async function stop(child) {
  for (const pid of tree(child.pid).reverse()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  await child.gone;
}

function waitFor(what, child, probe, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  return (async () => {
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${what}: exited\n${child.err.slice(-2000)}`);
      try {
        const v = await probe();
        if (v) return v;
      } catch {}
      if (Date.now() > deadline) throw new Error(`${what}: not after ${timeoutMs} ms\n${child.err.slice(-2000)}`);
      await sleep(20);
    }
  })();
}

async function startupMs(w) {
  const t0 = process.hrtime.bigint();
  const child = start(w.binary, { TONVALE_SMOKE_DIR: fs.mkdtempSync(path.join(os.tmpdir(), 'tonvale-bench-')) });
  await waitFor('first script', child, () => w.marker.test(child.err));
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const cpu = cpuMs(child.pid);
  await stop(child);
  return { ms, cpu };
}

// Both windows open the debugging port, so both carry its cost. The bare page
// is ready at its first script, tonvale's when the port lists it with its
// title (its smoke hook would end it). Nothing attaches before the memory is read.
async function idle(w, after) {
  const port = await freePort();
  const child = start(w.binary, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` });
  try {
    await waitFor('the page', child, async () =>
      w === windows.bare
        ? w.marker.test(child.err)
        : (await getJson(`http://127.0.0.1:${port}/json/list`)).some((t) => t.url.startsWith('app://') && t.title),
    );
    await sleep(idleMs);
    const pss = pssKiB(child.pid);
    return { pss, extra: after ? await after(port, child.pid) : null };
  } finally {
    await stop(child);
  }
}

const PATTERN = (i) => (i * 31 + (i >> 13)) & 0xff;

async function handOver(port, pid) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  try {
    const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('app://'));
    await page.waitForFunction(() => window.tonvale && window.tonvale.ready.then(() => true));
    const result = {};
    result.trip = await page.evaluate(async () => {
      const t = window.tonvale;
      for (let i = 0; i < 200; i++) await t.invoke('hid_check_device');
      const times = [];
      for (let i = 0; i < 1000; i++) {
        const s = performance.now();
        await t.invoke('hid_check_device');
        times.push(performance.now() - s);
      }
      return times;
    });
    for (const [form, times] of [
      ['typed', 5],
      ['array', 3],
    ]) {
      const cpu0 = cpuMs(pid);
      const r = await page.evaluate(
        async ({ form, times }) => {
          const bytes = new Uint8Array(8 * 1024 * 1024);
          for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 13)) & 0xff;
          const value = form === 'typed' ? bytes : Array.from(bytes);
          const ms = [];
          let file = null;
          for (let i = 0; i < times; i++) {
            const s = performance.now();
            file = await window.tonvale.invoke('save_temp_mva', { bytes: value });
            ms.push(performance.now() - s);
          }
          return { ms, file };
        },
        { form, times },
      );
      const saved = fs.readFileSync(r.file);
      let same = saved.length === 8 * 1024 * 1024;
      for (let i = 0; same && i < saved.length; i++) same = saved[i] === PATTERN(i);
      if (!same) throw new Error(`the ${form} hand-over saved other bytes`);
      result[form] = r.ms;
      result[`${form}Cpu`] = [(cpuMs(pid) - cpu0) / times];
    }
    return result;
  } finally {
    await browser.close().catch(() => {});
  }
}

(async () => {
  const names = Object.keys(windows);
  const each = () => Object.fromEntries(names.map((n) => [n, []]));
  const startup = each();
  const startupCpu = each();
  const pss = each();
  const kinds = ['typed', 'array', 'trip', 'typedCpu', 'arrayCpu'];
  const hands = Object.fromEntries(
    names.filter((n) => n !== 'bare').map((n) => [n, Object.fromEntries(kinds.map((k) => [k, []]))]),
  );
  let processes = {};
  for (let r = 0; r < rounds; r++) {
    // Each window takes each place in the order in turn.
    const order = names.map((_, i) => names[(i + r) % names.length]);
    if (r % 2) order.reverse();
    for (const n of order) {
      const { ms, cpu } = await startupMs(windows[n]);
      startup[n].push(ms);
      startupCpu[n].push(cpu);
    }
    for (const n of order) {
      const { pss: p, extra } = await idle(windows[n], hands[n] ? handOver : null);
      pss[n].push(p.total / 1024);
      processes[n] = p.processes;
      if (extra) for (const k of kinds) hands[n][k].push(...extra[k]);
    }
    process.stderr.write(`round ${r + 1}/${rounds} done\n`);
  }
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(' ');
  const mode = process.env.DISPLAY ? `X display ${process.env.DISPLAY}` : 'offscreen';
  console.log(`${rounds} rounds, alternating, ${mode}, idle ${idleMs} ms before PSS`);
  if (before) console.log(`before: ${windows.before.binary}`);
  const apps = names.filter((n) => n !== 'bare');
  for (const n of names) {
    console.log(`${n.padEnd(8)} start to first script: median ${median(startup[n]).toFixed(0)} ms (${list(startup[n])})`);
  }
  for (const n of apps) console.log(`  ratio ${n}/bare: ${(median(startup[n]) / median(startup.bare)).toFixed(2)}`);
  for (const n of names) {
    console.log(`${n.padEnd(8)} CPU time of the tree to first script: median ${median(startupCpu[n]).toFixed(0)} ms (${list(startupCpu[n])})`);
  }
  for (const n of apps) console.log(`  ratio ${n}/bare: ${(median(startupCpu[n]) / median(startupCpu.bare)).toFixed(2)}`);
  for (const n of names) {
    console.log(`${n.padEnd(8)} idle PSS: median ${median(pss[n]).toFixed(0)} MiB over ${processes[n]} processes (${list(pss[n])})`);
  }
  for (const n of apps) console.log(`  difference ${n}-bare: ${(median(pss[n]) - median(pss.bare)).toFixed(0)} MiB`);
  for (const n of apps) {
    const hand = hands[n];
    console.log(`${n}: invoke round trip (hid_check_device): median ${(median(hand.trip) * 1000).toFixed(0)} us`);
    console.log(`${n}: 8 MiB to save_temp_mva as Uint8Array: median ${median(hand.typed).toFixed(0)} ms (${list(hand.typed)})`);
    console.log(`${n}: 8 MiB to save_temp_mva as plain array: median ${median(hand.array).toFixed(0)} ms (${list(hand.array)})`);
    console.log(`  CPU time of the tree per hand-over: Uint8Array median ${median(hand.typedCpu).toFixed(0)} ms (${list(hand.typedCpu)}), plain array median ${median(hand.arrayCpu).toFixed(0)} ms (${list(hand.arrayCpu)})`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
