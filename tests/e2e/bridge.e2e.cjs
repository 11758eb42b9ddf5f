// The bridge inside the real window: answers, rejections, bytes, the
// file-system scope and the origin lock. Usage:
//   node tests/e2e/bridge.e2e.cjs path/to/tonvale-demo
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launchTonvale } = require('./helpers/tonvale.cjs');

const checks = {
  async 'unknown command rejects with the dispatcher text'(page) {
    const error = await page.evaluate(() => window.tonvale.invoke('List_devices').then(() => null, (e) => e));
    assert.equal(error, 'Command List_devices not found');
  },
  async 'argument errors come back unchanged'(page) {
    const error = await page.evaluate(() =>
      window.tonvale.invoke('get_report', { bus: 256, address: 1, kind: 'input', len: 8 }).then(() => null, (e) => e));
    assert.match(error, /^invalid args `bus` for command `get_report`: /);
  },
  async 'bytes arrive intact, as typed array or plain array'(page) {
    for (const form of ['typed', 'buffer', 'array']) {
      const file = await page.evaluate((form) => {
        const bytes = new Uint8Array(100000).map((_, i) => (i * 7 + 3) & 0xff);
        const value = form === 'typed' ? bytes : form === 'buffer' ? bytes.buffer : Array.from(bytes);
        return window.tonvale.invoke('save_temp_mva', { bytes: value });
      }, form);
      const saved = fs.readFileSync(file);
      assert.equal(saved.length, 100000, form);
      for (let i = 0; i < saved.length; i++) assert.equal(saved[i], (i * 7 + 3) & 0xff, `${form} byte ${i}`);
    }
  },
  async 'bytes of every tail shape and size arrive intact; past the cap they are refused'(page) {
    const pattern = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + (i >> 13)) & 0xff);
    for (const n of [0, 1, 2, 3, 4, 65535, 65536, 65537, 8 * 1024 * 1024]) {
      const file = await page.evaluate(async (n) => {
        const bytes = new Uint8Array(n);
        for (let i = 0; i < n; i++) bytes[i] = (i * 31 + (i >> 13)) & 0xff;
        return window.tonvale.invoke('save_temp_mva', { bytes });
      }, n);
      assert.ok(fs.readFileSync(file).equals(Buffer.from(pattern(n))), `${n} bytes`);
    }
    const error = await page.evaluate(() =>
      window.tonvale.invoke('save_temp_mva', { bytes: new Uint8Array(16 * 1024 * 1024 + 1) }).then(() => null, (e) => e));
    assert.match(error, /^invalid args `bytes` for command `save_temp_mva`: /);
  },
  async 'bytes of one call past the bridge limit are refused before they are taken'(page) {
    const errors = await page.evaluate(async () => {
      const settle = (p) => p.then(() => null, (e) => e);
      const mib = 1024 * 1024;
      return [
        await settle(window.tonvale.invoke('save_temp_mva', { bytes: new Uint8Array(64 * mib + 1) })),
        // The limit holds for all keys together.
        await settle(window.tonvale.invoke('save_temp_mva', { bytes: new Uint8Array(40 * mib), more: new Uint8Array(40 * mib) })),
        await settle(window.tonvale.invoke('get_report', new Uint8Array(64 * mib + 1))),
      ];
    });
    assert.deepEqual(errors, Array(3).fill('invalid bytes: more than 64 MiB in one call'));
    const file = await page.evaluate(() => window.tonvale.invoke('save_temp_mva', { bytes: new Uint8Array([9]) }));
    assert.deepEqual([...fs.readFileSync(file)], [9]);
  },
  async 'calls in flight together each get their own bytes, as they were when called'(page) {
    // Sizes on both sides of the 256 KiB parts the bridge takes them in.
    const sizes = [0, 1, 2, 3, 262143, 262144, 262145, 3 * 262144 + 7];
    const files = await page.evaluate(async (sizes) => {
      const calls = sizes.map((n, k) => {
        const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 13 + k) & 0xff);
        const call = window.tonvale.invoke('save_temp_mva', { bytes });
        // Changed after the call: the call keeps what it was given.
        bytes.fill(0xee);
        return call.then((file) => ({ file, n, k }));
      });
      return Promise.all(calls);
    }, sizes);
    // Every size differs, so bytes handed to the wrong call would be refused
    // for their count; save_temp_mva writes one file, so the last call's is read.
    for (const { file, n } of files) assert.equal(typeof file, 'string', `${n} bytes`);
    const last = files[files.length - 1];
    const saved = fs.readFileSync(last.file);
    assert.equal(saved.length, last.n);
    for (let i = 0; i < saved.length; i++) assert.equal(saved[i], (i * 13 + last.k) & 0xff, `byte ${i}`);
  },
  async 'a document that goes away while its bytes are taken leaves the bridge working'(page) {
    await page.evaluate(() => {
      void window.tonvale.invoke('save_temp_mva', { bytes: new Uint8Array(8 * 1024 * 1024) }).catch(() => {});
      location.reload();
    });
    await page.waitForFunction(() => window.tonvale && window.tonvale.ready.then(() => true));
    const file = await page.evaluate(() => window.tonvale.invoke('save_temp_mva', { bytes: new Uint8Array([1, 2, 3]) }));
    assert.deepEqual([...fs.readFileSync(file)], [1, 2, 3]);
  },
  async 'a command named like a byte placeholder gets no bytes in its name'(page) {
    const errors = await page.evaluate(async () => {
      const out = [];
      for (let n = 1; n < 400; n++) {
        out.push(await window.tonvale.invoke('\u0000tonvale-bytes-' + n, { bytes: new Uint8Array([1, 2, 3]) }).then(() => null, (e) => e));
      }
      return out;
    });
    for (const e of errors) assert.match(e, /^(Command \u0000tonvale-bytes-\d+ not found|invalid bytes for `bytes`)$/);
  },
  async 'a payload of bytes reaches the command as bytes'(page) {
    const errors = await page.evaluate(() =>
      Promise.all(
        [new Uint8Array([1, 2, 3]), new Uint8Array([1, 2, 3]).buffer, new DataView(new ArrayBuffer(2))].map((payload) =>
          window.tonvale.invoke('get_report', payload).then(() => null, (e) => e),
        ),
      ),
    );
    const expected =
      'invalid args `bus` for command `get_report`: command get_report expected a value for key bus but the IPC call used a bytes payload';
    assert.deepEqual(errors, [expected, expected, expected]);
    // A command without arguments never looks at its payload.
    assert.ok(Array.isArray(await page.evaluate(() => window.tonvale.invoke('list_devices', new Uint8Array([1])))));
  },
  async 'a typed array is judged exactly as the same plain array'(page) {
    const cases = [
      ['get_report', { bus: [1], address: 1, kind: 'input', len: 8 }, 'bus'],
      ['get_report', { bus: 1, address: 1, kind: [7], len: 8 }, 'kind'],
      ['wait_for_boot', { known: [7], timeoutMs: 0 }, 'known'],
      ['wait_for_boot', { known: [], timeoutMs: 0 }, 'known'],
      ['wait_for_boot', { known: [], timeoutMs: 0, vendorId: [1] }, 'vendorId'],
      ['flash_mva', { bus: 1, address: 1, path: '/nonexistent.mva', options: [1] }, 'options'],
      ['flash_mva', { bus: 1, address: 1, path: '/nonexistent.mva', options: [0, 0, 0, 0] }, 'options'],
      ['send_report', { bus: 1, address: 1, kind: 'input', data: [1, 2], padTo: 'x' }, 'data'],
    ];
    const answers = await page.evaluate(async (cases) => {
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      const out = [];
      for (const [command, args, key] of cases) {
        const plain = await settle(window.tonvale.invoke(command, args));
        const typed = await settle(window.tonvale.invoke(command, { ...args, [key]: new Uint8Array(args[key]) }));
        out.push({ command, key, plain, typed });
      }
      return out;
    }, cases);
    for (const { command, key, plain, typed } of answers) assert.deepEqual(typed, plain, `${command} ${key}`);
    assert.deepEqual(answers[0].typed, {
      error: 'invalid args `bus` for command `get_report`: invalid type: sequence, expected u8',
    });
    assert.deepEqual(answers[2].typed, {
      error: 'invalid args `known` for command `wait_for_boot`: invalid type: integer `7`, expected a string',
    });
    assert.deepEqual(answers[3].typed, { ok: null });
  },
  async 'the file-system scope starts empty'(page) {
    const error = await page.evaluate(() => window.tonvale.invoke('fs:read_text_file', { path: '/etc/hostname' }).then(() => null, (e) => e));
    assert.match(error, /^forbidden path: \/etc\/hostname/);
  },
  async 'listen hands back a working unsubscribe'(page) {
    const type = await page.evaluate(() => typeof window.tonvale.listen('flash-log', () => {}));
    assert.equal(type, 'function');
  },
  async 'the window does not leave its origin'(page) {
    await page.evaluate(() => { location.href = 'https://example.invalid/'; });
    await page.waitForTimeout(1000);
    assert.match(page.url(), /^app:\/\/localhost\//);
    assert.equal(await page.evaluate(() => typeof window.tonvale.invoke), 'function');
  },
};

(async () => {
  const app = await launchTonvale({ binary: process.argv[2] });
  let failed = 0;
  try {
    for (const [name, check] of Object.entries(checks)) {
      try {
        await check(app.page);
        console.log(`ok   ${name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}\n${e.stack}`);
      }
    }
  } finally {
    await app.close();
  }
  // The window's own output tells why it went away.
  if (failed) console.log(`--- window output ---\n${app.output().slice(-6000)}`);
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
