// The station in the real window on a simulated line (tonvale-demo
// --sim-controllers N), started through the bridge as the Station panel does,
// with the panel shown so that its rows render every unit's events:
//   - wall time of one run on 16 units against one run on a single unit, in
//     the same session order (1, 16, 1, 16, ...), medians and their ratio;
//   - the longest main-thread task of the page while 16 units run
//     (PerformanceObserver 'longtask', and the longest gap of a 10 ms timer
//     as a cross-check);
//   - PSS of the whole process tree (and of the window process) before and
//     after 200 units in one session, the page's garbage collected first.
// Prints figures, never judges them. Usage:
//   node bench/station.bench.cjs [build dir, default build/release] [rounds, default 3] [units for PSS, default 200]
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..');
const build = path.resolve(repoRoot, process.argv[2] || 'build/release');
const rounds = Number(process.argv[3] ?? 3);
const pssUnits = Number(process.argv[4] || 200);
const binary = path.join(build, 'src/shell/tonvale-demo');
if (!fs.existsSync(binary)) throw new Error(`${binary} is missing`);
const { launchTonvale } = require(path.join(repoRoot, 'tests', 'e2e', 'helpers', 'tonvale.cjs'));
const { pssKiB } = require('./proc.cjs');
const makeSample = path.join(build, 'tests/support/tonvale-make-sample');
if (!fs.existsSync(makeSample)) throw new Error(`${makeSample} is missing (build the tonvale-make-sample target)`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// PSS of the window process itself and of its whole tree, MiB.
function pssMiB(rootPid) {
  const { own, total } = pssKiB(rootPid);
  return { own: own / 1024, total: total / 1024 };
}

// One run of the station on every attached unit; resolves with the wall time
// from the start call to the run's last "station-run", and the page's longest
// task and timer gap meanwhile.
async function run(page, file, expect, log) {
  return page.evaluate(
    async ({ file, expect, log }) => {
      const t = window.tonvale;
      let longest = 0;
      const observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
      });
      observer.observe({ entryTypes: ['longtask'] });
      let gap = 0;
      let last = performance.now();
      const timer = setInterval(() => {
        const now = performance.now();
        gap = Math.max(gap, now - last - 10);
        last = now;
      }, 10);
      const done = new Promise((resolve) => {
        window.__stationRun = (p) => {
          if (!p.running) resolve(p);
        };
      });
      if (!window.__stationListening) {
        window.__stationListening = true;
        t.listen('station-run', (p) => window.__stationRun && window.__stationRun(p));
        // What the Station panel does with each unit's events: keep the last one.
        window.__units = new Map();
        t.listen('station-unit', (p) => window.__units.set(p.unit.port, p));
      }
      const s = performance.now();
      const answer = await t.invoke('station_start', {
        path: file,
        options: {},
        expect,
        auto: false,
        ports: null,
        log,
        operator: null,
        workOrder: null,
      });
      const end = await done;
      const ms = performance.now() - s;
      clearInterval(timer);
      observer.disconnect();
      return {
        ms,
        units: answer.units.length,
        passed: end.passed,
        longest,
        gap,
      };
    },
    { file, expect, log },
  );
}

async function session(units, dir, file, log) {
  const app = await launchTonvale({
    binary,
    args: ['--sim-controllers', String(units)],
    env: { TONVALE_TEST_PICKED: log },
    timeoutMs: 90000,
  });
  // The Station panel shown: its rows render every unit's events, as on a line.
  await app.page.locator('#tab-station').click();
  // The demo's dialogs answer TONVALE_TEST_PICKED; the answer grants the log.
  await app.page.evaluate(() => window.tonvale.invoke('dialog:save', {}));
  const report = await app.page.evaluate((path) => window.tonvale.invoke('inspect_mva', { path }), file);
  const expect = { size: report.mva.total_size, crc: report.mva.crc_computed };
  return { app, expect };
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tonvale-station-bench-'));
  const file = path.join(dir, 'bench.mva');
  // Small, as the end-to-end tests flash: a unit takes a few seconds.
  execFileSync(makeSample, ['--code-bytes', String(6 * 4096), file]);
  const log = path.join(dir, 'production.jsonl');
  const times = { 1: [], 16: [] };
  const longest = [];
  const gaps = [];
  for (let r = 0; r < rounds; r++) {
    for (const n of [1, 16]) {
      const { app, expect } = await session(n, dir, file, log);
      try {
        const res = await run(app.page, file, expect, log);
        if (res.passed !== n) throw new Error(`${n} units: ${res.passed} passed`);
        times[n].push(res.ms);
        if (n === 16) {
          longest.push(res.longest);
          gaps.push(res.gap);
        }
      } finally {
        await app.close();
      }
    }
  }
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  if (rounds > 0) {
    console.log(`one unit:  median ${median(times[1]).toFixed(0)} ms (${list(times[1])})`);
    console.log(`16 units:  median ${median(times[16]).toFixed(0)} ms (${list(times[16])})`);
    console.log(`ratio 16/1: ${(median(times[16]) / median(times[1])).toFixed(2)}`);
    console.log(
      `longest page task during 16 units: ${Math.max(...longest).toFixed(0)} ms (longtask entries: ${list(longest)})`,
    );
    console.log(`longest 10 ms timer delay during 16 units: ${Math.max(...gaps).toFixed(0)} ms (${list(gaps)})`);
  }

  // Memory: one session, runs of 16 until `pssUnits` units have ended.
  const { app, expect } = await session(16, dir, file, log);
  try {
    await run(app.page, file, expect, log); // warm: the first run's allocations are not growth
    // The page's garbage collected first, so that growth means memory kept.
    const cdp = await app.page.context().newCDPSession(app.page);
    await cdp.send('HeapProfiler.collectGarbage');
    await sleep(2000);
    const before = pssMiB(app.pid);
    let done = 16;
    while (done < pssUnits + 16) {
      const res = await run(app.page, file, expect, log);
      done += res.passed;
    }
    await cdp.send('HeapProfiler.collectGarbage');
    await sleep(2000);
    const after = pssMiB(app.pid);
    console.log(
      `PSS: ${before.total.toFixed(0)} MiB after the first 16 units, ${after.total.toFixed(0)} MiB after ${done - 16} more: growth ${(after.total - before.total).toFixed(1)} MiB (the window process: ${before.own.toFixed(0)} -> ${after.own.toFixed(0)} MiB, growth ${(after.own - before.own).toFixed(1)} MiB)`,
    );
  } finally {
    await app.close();
  }
  const lines = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).length;
  console.log(`production log: ${lines} lines`);
  fs.rmSync(dir, { recursive: true, force: true });
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
