// An X display of the test's own, for windows that need a real one (the
// system browser is only reached on a real display). Xvfb picks a free display
// number itself and names it only once it accepts connections (-displayfd), so
// there is no lock-file race between runs and no ready signal to miss, and
// the wait for it is bounded and traced like every other step.
//
//   const display = await startDisplay();
//   const app = await launchTonvale({ env: { DISPLAY: display.name } });
//   ...
//   await display.close();
'use strict';
const { spawn } = require('node:child_process');
const { bounded, trace } = require('./tonvale.cjs');

async function startDisplay(timeoutMs = 30000) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  let exited = false;
  xvfb.stderr.on('data', (d) => (errors += d));
  const gone = new Promise((resolve) => xvfb.once('exit', resolve));
  // A display left behind would outlive the test: end it with the process
  // (SIGTERM, so that it removes its lock file).
  const endWithProcess = () => exited || xvfb.kill('SIGTERM');
  process.on('exit', endWithProcess);
  gone.then(() => {
    exited = true;
    process.off('exit', endWithProcess);
  });

  let written = '';
  const number = new Promise((resolve, reject) => {
    xvfb.stdio[3].on('data', (d) => {
      written += d;
      if (written.includes('\n')) resolve(written.trim());
    });
    xvfb.once('error', reject);
    gone.then(() => reject(new Error(`Xvfb exited: ${errors.slice(-2000)}`)));
  });
  let name;
  try {
    name = `:${await bounded('the X display', number, timeoutMs)}`;
  } catch (e) {
    xvfb.kill('SIGKILL');
    throw e;
  }
  trace(`display ${name} (Xvfb pid ${xvfb.pid})`);
  return {
    name,
    async close() {
      if (exited) return;
      xvfb.kill('SIGTERM');
      await bounded(`Xvfb pid ${xvfb.pid} after SIGTERM`, gone, 5000).catch((e) => {
        trace(e.message);
        xvfb.kill('SIGKILL');
      });
    },
  };
}

module.exports = { startDisplay };
