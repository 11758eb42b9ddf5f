// What the benchmarks read of a process tree from /proc: its processes, their
// memory and their CPU time. Linux only.
'use strict';
const fs = require('node:fs');

// The process and everything it started (the engine's zygote and renderers).
function tree(rootPid) {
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
  const pids = [];
  const stack = [rootPid];
  while (stack.length) {
    const pid = stack.pop();
    pids.push(pid);
    stack.push(...(children.get(pid) || []));
  }
  return pids;
}

// PSS in KiB of the whole tree, and of its root process alone.
function pssKiB(rootPid) {
  let total = 0;
  let own = 0;
  const pids = tree(rootPid);
  for (const pid of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
      if (m && pid === rootPid) own = Number(m[1]);
    } catch {}
  }
  return { total, own, processes: pids.length };
}

// CPU time the tree has used, in ms: on a shared machine a steadier measure
// than the wall clock.
function cpuMs(rootPid) {
  let ticks = 0;
  for (const pid of tree(rootPid)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]); // utime, stime
    } catch {}
  }
  return (ticks * 1000) / 100; // USER_HZ
}

module.exports = { tree, pssKiB, cpuMs };
