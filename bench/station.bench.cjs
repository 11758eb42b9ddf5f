// The station in the real window on a simulated line (tonvale-demo
// --sim-controllers N), started through the bridge as the Station panel does,
// with the panel shown so that its rows render every unit's events:
//   - wall time of one run on 16 units against one run on a single unit, in
//     the same session order (1, 16, 1, 16, ...), medians and their ratio;
//   - the longest main-thread task of the page while 16 units run
//     (PerformanceObserver 'longtask', and the longest gap of a 10 ms timer
//     as a cross-check);
//   - PSS of the whole process tree before and after 200 units in one session.
// Prints figures, never judges them. Usage:
//   node bench/station.bench.cjs [build dir, default build/release] [rounds, default 3] [units for PSS, default 200]
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const repoRoot = path.resolve(__dirname, "..");
const build = path.resolve(repoRoot, process.argv[2] || "build/release");
const rounds = Number(process.argv[3] ?? 3);
const pssUnits = Number(process.argv[4] || 200);
const binary = path.join(build, "src/shell/tonvale-demo");
if (!fs.existsSync(binary)) throw new Error(`${binary} is missing`);
const { launchTonvale } = require(
  path.join(repoRoot, "tests", "e2e", "helpers", "tonvale.cjs"),
);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The small firmware the end-to-end tests flash (tests/e2e/page-firmware.ts):
// code behind a 64 KiB FlashBoot area, const and config.
function firmware({
  codeBytes = 6 * 4096,
  constBytes = 4096,
  configBytes = 300,
} = {}) {
  const CONST_ADDR = 0x100000;
  const CONFIG_ADDR = 0x1f0000;
  const blocks = [];
  const block = (id, data) => {
    const b = Buffer.alloc(5 + data.length);
    b[0] = id;
    b.writeUInt32LE(data.length, 1);
    data.copy(b, 5);
    blocks.push(b);
  };
  const withAddr = (addr, payload) => {
    const d = Buffer.alloc(4 + payload.length);
    d.writeUInt32LE(addr, 0);
    payload.copy(d, 4);
    return d;
  };
  const fill = (n, seed) =>
    Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff));
  block(1, Buffer.from("1.2.5-bench"));
  const code = fill(0x10000 + codeBytes, 7);
  const flashbootSize = 0x1200;
  code.writeUInt32LE(CONST_ADDR, 0xb0);
  code.writeUInt32LE(0xb0bebdc9, 0xc0);
  code.writeUInt32LE(CONFIG_ADDR, 0xd8);
  code[0xe0] = flashbootSize & 0xff;
  code[0xe1] = (flashbootSize >> 8) & 0xff;
  code[0xe2] = 0;
  code[0xe3] = (code[0xe0] + code[0xe1] + code[0xe2]) & 0xff;
  code[0xff] = 0x00;
  if (code.length >= 0x100d5) {
    code.writeUInt32LE(0xb0bebdc9, 0x100c0);
    code[0x100d4] = 0x00;
  }
  block(2, withAddr(0, code));
  block(4, withAddr(CONST_ADDR, fill(constBytes, 3)));
  block(5, withAddr(CONFIG_ADDR, fill(configBytes, 5)));
  const body = Buffer.concat([
    Buffer.from([0x4d, 0x56, 0xb2, 0x16, blocks.length]),
    ...blocks,
  ]);
  let crc = 0;
  for (const b of body) {
    crc ^= b << 8;
    for (let i = 0; i < 8; i++)
      crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return Buffer.concat([body, Buffer.from([crc & 0xff, crc >> 8, 0, 0])]);
}

// The process and everything it started (the engine's zygote and renderers).
function tree(rootPid) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const pids = [];
  const stack = [rootPid];
  while (stack.length) {
    const pid = stack.pop();
    pids.push(pid);
    stack.push(...(children.get(pid) || []));
  }
  return pids;
}

// PSS of the window process itself and of its whole tree, MiB.
function pssMiB(rootPid) {
  let total = 0;
  let own = 0;
  for (const pid of tree(rootPid)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(
        fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"),
      );
      if (m) total += Number(m[1]);
      if (m && pid === rootPid) own = Number(m[1]);
    } catch {}
  }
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
        for (const e of list.getEntries())
          longest = Math.max(longest, e.duration);
      });
      observer.observe({ entryTypes: ["longtask"] });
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
        t.listen(
          "station-run",
          (p) => window.__stationRun && window.__stationRun(p),
        );
        // What the Station panel does with each unit's events: keep the last one.
        window.__units = new Map();
        t.listen("station-unit", (p) => window.__units.set(p.unit.port, p));
      }
      const s = performance.now();
      const answer = await t.invoke("station_start", {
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
    args: ["--sim-controllers", String(units)],
    env: { TONVALE_TEST_PICKED: log },
    timeoutMs: 90000,
  });
  // The Station panel shown: its rows render every unit's events, as on a line.
  await app.page.locator("#tab-station").click();
  // The demo's dialogs answer TONVALE_TEST_PICKED; the answer grants the log.
  await app.page.evaluate(() => window.tonvale.invoke("dialog:save", {}));
  const report = await app.page.evaluate(
    (path) => window.tonvale.invoke("inspect_mva", { path }),
    file,
  );
  const expect = { size: report.mva.total_size, crc: report.mva.crc_computed };
  return { app, expect };
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tonvale-station-bench-"));
  const file = path.join(dir, "bench.mva");
  fs.writeFileSync(file, firmware());
  const log = path.join(dir, "production.jsonl");
  const times = { 1: [], 16: [] };
  const longest = [];
  const gaps = [];
  for (let r = 0; r < rounds; r++) {
    for (const n of [1, 16]) {
      const { app, expect } = await session(n, dir, file, log);
      try {
        const res = await run(app.page, file, expect, log);
        if (res.passed !== n)
          throw new Error(`${n} units: ${res.passed} passed`);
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
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
  if (rounds > 0) {
    console.log(
      `one unit:  median ${median(times[1]).toFixed(0)} ms (${list(times[1])})`,
    );
    console.log(
      `16 units:  median ${median(times[16]).toFixed(0)} ms (${list(times[16])})`,
    );
    console.log(
      `ratio 16/1: ${(median(times[16]) / median(times[1])).toFixed(2)}`,
    );
    console.log(
      `longest page task during 16 units: ${Math.max(...longest).toFixed(0)} ms (longtask entries: ${list(longest)})`,
    );
    console.log(
      `longest 10 ms timer delay during 16 units: ${Math.max(...gaps).toFixed(0)} ms (${list(gaps)})`,
    );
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
  const lines = fs.readFileSync(log, "utf8").split("\n").filter(Boolean).length;
  console.log(`production log: ${lines} lines`);
  fs.rmSync(dir, { recursive: true, force: true });
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
