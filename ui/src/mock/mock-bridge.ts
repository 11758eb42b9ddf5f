// A simulated controller for working on the page in a plain browser (`npm run dev`
// and the mock build). It follows the back end's contract: the flash checks the
// file (and `expect`) before any USB traffic and reports its steps as "flash-step"
// events; downloads report "download-progress" and can be cancelled.
// Never part of the production bundle.
import { flags as mkFlags, mvaInfo, plan } from '../lib/fixtures';
import type { Bridge } from '../transport';
import { stationCommands } from './station';
import type { StepEvent, StepId } from '../panels/flash/phase';
import type { Flags, FlashOptions, MvaInfo, UsbDev } from '../types';

const APP: UsbDev = {
  bus: 1,
  address: 4,
  vendor_id: 0x8888,
  product_id: 0x0001,
  manufacturer: 'Klemora',
  product: 'Klemora DSP Controller',
  serial: 'KD-20417',
  interfaces: [
    { number: 0, class: 1, subclass: 1, protocol: 0, endpoints: 0 },
    { number: 1, class: 1, subclass: 2, protocol: 0, endpoints: 0 },
    { number: 1, class: 1, subclass: 2, protocol: 0, endpoints: 1 },
    { number: 2, class: 3, subclass: 0, protocol: 0, endpoints: 0 },
  ],
  hid_interface: 2,
  hid_control_only: true,
};
const bootAt = (address: number): UsbDev => ({
  ...APP,
  address,
  vendor_id: 0,
  product_id: 0x2244,
  manufacturer: '',
  product: '',
  serial: '',
  interfaces: [{ number: 0, class: 3, subclass: 0, protocol: 0, endpoints: 0 }],
  hid_interface: 0,
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const hex2 = (b: number) => b.toString(16).padStart(2, '0');
const hex4u = (n: number) => n.toString(16).toUpperCase().padStart(4, '0');

/** The firmware files the simulation knows. */
type Variant = 'good' | 'other' | 'crc' | 'nak' | 'notmva';

function demoInfo(variant: Variant): MvaInfo {
  const version = variant === 'other' ? '2.5.0-beta' : '2.4.1';
  const codeLen = variant === 'other' ? 200704 : 196608;
  const info = mvaInfo({
    plan: [plan('Code', codeLen, 0x10000), plan('Const', 49152, 0x40000), plan('Config', 8192, 0x7f000)],
  });
  info.mva.total_size = 0x10000 + codeLen + 49152 + 8192 + 64;
  info.mva.crc_computed = variant === 'other' ? 0xa0b1 : variant === 'crc' ? 0x5c1e : 0x1234;
  info.mva.crc_stored = variant === 'other' ? 0xa0b1 : 0x1234;
  info.mva.crc_ok = info.mva.crc_computed === info.mva.crc_stored;
  info.mva.blocks = [
    {
      id: 1,
      name: 'Version',
      file_offset: 5,
      len_in_file: 32,
      flash_addr: 0,
      has_flash_addr: false,
      payload_file_offset: 10,
      payload_len: 32,
    },
    {
      id: 2,
      name: 'Code+FlashBoot',
      file_offset: 42,
      len_in_file: 0x10000 + codeLen + 4,
      flash_addr: 0,
      has_flash_addr: true,
      payload_file_offset: 51,
      payload_len: 0x10000 + codeLen,
    },
    {
      id: 4,
      name: 'Const',
      file_offset: 262191,
      len_in_file: 49156,
      flash_addr: 0x40000,
      has_flash_addr: true,
      payload_file_offset: 262200,
      payload_len: 49152,
    },
    {
      id: 5,
      name: 'Config',
      file_offset: 311352,
      len_in_file: 8196,
      flash_addr: 0x7f000,
      has_flash_addr: true,
      payload_file_offset: 311361,
      payload_len: 8192,
    },
  ];
  info.mva.flash_map = [
    { name: 'FlashBoot', flash_start: 0, flash_end: 0x10000, size: 0x10000 },
    { name: 'Code', flash_start: 0x10000, flash_end: 0x10000 + codeLen, size: codeLen },
    { name: 'Const', flash_start: 0x40000, flash_end: 0x4c000, size: 49152 },
    { name: 'Config', flash_start: 0x7f000, flash_end: 0x81000, size: 8192 },
  ];
  info.basic.code_size = codeLen;
  info.basic.const_size = 49152;
  info.basic_hex =
    '00 00 00 00 00 00 00 00 00 00 03 00 00 c0 00 00 00 00 04 00 ff 00 00 00 00 00 00 00 6e 00 00 00 00 30 00 00 56 34 12 00 00 20 00 00 00 f0 07 00 00 00 00 00 02 04 05 00';
  // The preview starts with the file's own bytes: header, then the Version block.
  const head = [
    0x4d,
    0x56,
    0xb2,
    0x16,
    0x03,
    0x01,
    0x20,
    0,
    0,
    0,
    ...Array.from({ length: 32 }, (_, i) => version.charCodeAt(i) || 0),
    0x02,
    0x04,
    0x30,
    0x00,
    0x00,
  ];
  while (head.length < 64) head.push(0);
  info.mini!.head_hex = head.map(hex2).join(' ');
  info.mini!.tail_hex = '00 00 00 00 00 00 00 00 00 00 00 00 ef be 00 00';
  return info;
}

function inspectVariant(v: Variant, magic: [number, number]): MvaInfo {
  if (v === 'notmva') throw `Invalid MVA magic: ${hex4u(magic[0]).slice(2)} ${hex4u(magic[1]).slice(2)}`;
  return demoInfo(v);
}

export interface MockControls {
  /** Rewrites the shared temporary file, as a second window or the command line would. */
  rewriteTemp(variant: Variant): void;
  /** Adds a second unit with the same IDs. */
  addUnit(serial: string): void;
}

declare global {
  interface Window {
    tonvaleMock?: MockControls;
  }
}

const TEMP = '/tmp/cloud_firmware.mva';
const PICKED = '/home/technician/firmware/klemora-dsp-2.4.1.mva';

export function createMockBridge(): Bridge {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  let devices: UsbDev[] = [APP];
  let nextAddress = 9;
  let connected = false;
  let cancel = false;
  let cancelDownload = false;
  let t0 = 0;
  // Files on "disk": path → what they hold.
  const files = new Map<string, { variant: Variant; magic: [number, number] }>([
    [PICKED, { variant: 'good', magic: [0x4d, 0x56] }],
  ]);

  window.tonvaleMock = {
    rewriteTemp: (variant) => files.set(TEMP, { variant, magic: [0x4d, 0x56] }),
    addUnit: (serial) => devices.push({ ...APP, address: nextAddress++, serial }),
  };

  const log = (level: 'info' | 'warn', msg: string) => emit('flash-log', { level, msg });
  const step = (s: StepId, state: StepEvent['state'], detail: string | null = null, wait: StepEvent['wait'] = null) =>
    emit('flash-step', { step: s, state, detail, wait });

  /** Runs one step: a thrown error fails it with that exact text. */
  async function inStep<T>(s: StepId, body: () => Promise<T>): Promise<T> {
    try {
      return await body();
    } catch (e) {
      step(s, 'failed', String(e));
      throw e;
    }
  }

  async function chunks(label: string, len: number, nakAt: number | null) {
    const n = Math.ceil(len / 4096);
    log('info', `${label}: ${len} byte, ${n} chunk; ghi chunk 1..${n - 1} trước, chunk 0 cuối`);
    const order = [...Array.from({ length: n - 1 }, (_, i) => i + 1), 0];
    let k = 0;
    for (const idx of order) {
      if (cancel) throw 'Upload cancelled';
      if (idx === 0) log('info', `${label}: ghi chunk 0 (cuối cùng)`);
      await sleep(90);
      if (idx === nakAt) throw `Chunk ${idx} bad ACK: 0x00`;
      k++;
      emit('flash-progress', {
        label,
        chunk_index: idx,
        total_chunks: n,
        bytes_done: Math.min(len, k * 4096),
        bytes_total: len,
      });
    }
    log('info', `${label}: xong ${n} chunk`);
  }

  async function basic(label: string, dry: boolean, f: Flags) {
    if (cancel) throw 'Upload cancelled';
    log('info', '-> cxxx     [63 78 78 78 00 00 00 00 00 00 03 00 00 c0 00 00 00 00 04 00 ff 00 00 00...]');
    await sleep(30);
    const b = (x: boolean) => (x ? 'true' : 'false');
    log(
      'info',
      dry
        ? `${label}: dry-run, không đọc phản hồi`
        : `${label}: flags [55 55 55 00] Code=${b(f.code)} Const=${b(f.konst)} Config=${b(f.config)} FBoot=${b(f.flashboot)}`,
    );
  }

  async function flash(args: {
    bus: number;
    address: number;
    path: string;
    options: FlashOptions;
    expect?: { size: number; crc: number };
  }) {
    const o = args.options;
    const dry = o.dry_run;

    // Host side first: read, parse, CRC and the expected size and CRC, before any USB traffic.
    step('check', 'active');
    const file = files.get(args.path);
    const info = await inStep('check', async () => {
      await sleep(80);
      if (!file) throw `Không đọc được file ${args.path}: No such file or directory`;
      const i = inspectVariant(file.variant, file.magic);
      const e = args.expect;
      if (e && (e.size !== i.mva.total_size || e.crc !== i.mva.crc_computed)) {
        throw `file changed since inspection: expected ${e.size} bytes with CRC 0x${hex4u(e.crc)}, found ${i.mva.total_size} bytes with CRC 0x${hex4u(i.mva.crc_computed)}`;
      }
      if (!i.mva.crc_ok)
        throw `CRC file MVA sai: tính 0x${hex4u(i.mva.crc_computed)}, trong file 0x${hex4u(i.mva.crc_stored)}`;
      return i;
    });
    step('check', 'done');

    const dev = devices.find((d) => d.bus === args.bus && d.address === args.address);
    let boot: UsbDev;
    if (dev && dev.vendor_id === 0 && dev.product_id === 0x2244) {
      step('reset', 'skipped');
      log('info', 'Chip đã ở Boot mode (0000:2244) — bỏ qua reset');
      step('wait', 'skipped');
      boot = dev;
    } else {
      step('reset', 'active');
      await inStep('reset', async () => {
        if (!dev) throw `không tìm thấy thiết bị tại bus ${args.bus} address ${args.address}`;
        await sleep(300);
      });
      devices = devices.filter((d) => d !== dev);
      log('info', 'ACK 0x55 — chờ Unnamed Device 0000:2244…');
      step('reset', 'done');
      step('wait', 'active');
      await sleep(1600);
      boot = bootAt(nextAddress++);
      devices = [...devices, boot];
      step('wait', 'done', `${boot.bus}:${boot.address}`);
    }
    log('info', `Boot device: Unnamed Device 0000:2244 bus ${boot.bus} addr ${boot.address}`);

    step('answer', 'active');
    const f = dry ? mkFlags(false, false, false, false) : mkFlags(true, true, true, false);
    await inStep('answer', async () => {
      log('info', `thân BASIC 56 byte: ${info.basic_hex}`);
      await basic('BASIC_CMD', dry, f);
    });
    emit('upload-flags', f);
    step('answer', 'done');

    const forced = dry || o.ignore_flags;
    const skipped: string[] = [];
    let wroteBoot = false;
    if (forced || f.flashboot) {
      if (!o.allow_flashboot) {
        step('FlashBoot', 'skipped');
        log('warn', 'cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua.');
        skipped.push('FlashBoot (allow_flashboot tắt)');
      } else {
        step('FlashBoot', 'active');
        await inStep('FlashBoot', async () => {
          log(
            'info',
            `FlashBoot mini-MVA ${info.mini!.total_len} byte (${info.mini!.raw_len} raw + ${info.mini!.hdr_len} hdr + 4 CRC), CRC=0xBEEF`,
          );
          if (cancel) throw 'Upload cancelled';
          log('info', '-> bootdat  [62 6f 6f 74 64 61 74 00 00 00 03 00 00 c0 00 00 00 00 04 00 ff 00 00 00...]');
          step('FlashBoot', 'active', null, { what: 'erase', ms: 200 });
          log('info', 'chờ xoá flash 200 ms');
          await sleep(200);
          step('FlashBoot', 'active');
          await chunks('FlashBoot', info.mini!.total_len, null);
          await basic('Post-FlashBoot BASIC_CMD', dry, f);
        });
        wroteBoot = true;
        step('FlashBoot', 'done', dry ? 'dry run' : null);
      }
    } else step('FlashBoot', 'skipped');

    const regions: [string, string, number, number, string | null][] = [
      ['Code', 'codedata', info.plan[0].len, info.plan[0].erase_wait_ms, null],
      ['Const', 'constdat', info.plan[1].len, info.plan[1].erase_wait_ms, 'Pre-Const BASIC_CMD'],
      ['Config', 'cnfgdat', info.plan[2].len, info.plan[2].erase_wait_ms, 'Config BASIC_CMD'],
    ];
    const wrote: Record<string, boolean> = {};
    for (const [label, word, len, wait, ask] of regions) {
      const id = label as StepId;
      if (ask) await inStep(id, () => basic(ask, dry, f));
      const due = forced || (label === 'Code' ? f.code : label === 'Const' ? f.konst : f.config);
      if (!due) {
        step(id, 'skipped');
        skipped.push(`${label} (cờ tắt)`);
        continue;
      }
      step(id, 'active');
      await inStep(id, async () => {
        if (cancel) throw 'Upload cancelled';
        log('info', `-> ${word.padEnd(8)} [${Array.from(word, (c) => hex2(c.charCodeAt(0))).join(' ')} 00...]`);
        step(id, 'active', null, { what: 'erase', ms: wait });
        log('info', `chờ xoá flash ${wait} ms`);
        await sleep(Math.min(wait, 600));
        step(id, 'active');
        await chunks(label, len, label === 'Code' && file!.variant === 'nak' && !dry ? 3 : null);
      });
      wrote[label] = true;
      step(id, 'done', dry ? 'dry run' : null);
    }
    await sleep(100);
    const upinfo = '-> upinfo   [75 70 69 6e 66 6f 00 00 6f 6b 03 00 00 c0 00 00 00 00 04 00 ff 00 00 00...]';
    if (dry) {
      log('info', upinfo);
      log('info', 'Firmware upload complete - chip rebooting');
      // The unit stays in its bootloader.
      step('finish', 'skipped', 'dry run');
    } else {
      step('finish', 'active');
      if (cancel) log('info', 'Finish cmd ignored (chip rebooting): Upload cancelled');
      else log('info', upinfo);
      log('info', 'Firmware upload complete - chip rebooting');
      step('finish', 'done');
      const back = { ...APP, address: nextAddress++, serial: dev?.serial || APP.serial };
      setTimeout(() => (devices = devices.filter((d) => d !== boot)), 200);
      setTimeout(() => (devices = [...devices, back]), 1800);
    }
    return {
      flags: f,
      basic: info.basic,
      wrote_flashboot: wroteBoot,
      wrote_code: !!wrote.Code,
      wrote_const: !!wrote.Const,
      wrote_config: !!wrote.Config,
      skipped,
    };
  }

  async function download(url: string): Promise<string> {
    if (!/^https?:\/\//.test(url)) throw 'HTTP download fail: URL rejected: Unsupported protocol';
    cancelDownload = false;
    const total = 0x10000 + 196608 + 49152 + 8192 + 64;
    const known = !/chunked/.test(url);
    for (let i = 1; i <= 12; i++) {
      if (cancelDownload) throw 'Download cancelled';
      await sleep(120);
      if (i === 2 && /404/.test(url)) throw 'HTTP 404 khi tải firmware từ cloud';
      // A stalled server: nothing more arrives until the download is cancelled.
      while (/stall/.test(url) && i > 3) {
        if (cancelDownload) throw 'Download cancelled';
        await sleep(100);
      }
      emit('download-progress', { bytes: Math.round((total * i) / 12), total: known ? total : null });
    }
    if (/short/.test(url)) throw 'firmware tải về quá ngắn (42 byte) — có thể không phải file MVA';
    const variant: Variant = /crc/.test(url)
      ? 'crc'
      : /nak/.test(url)
        ? 'nak'
        : /html/.test(url)
          ? 'notmva'
          : /beta/.test(url)
            ? 'other'
            : 'good';
    files.set(TEMP, { variant, magic: variant === 'notmva' ? [0x3c, 0x21] : [0x4d, 0x56] });
    return TEMP;
  }

  const level = (base: number, speed: number) => {
    const t = (performance.now() - t0) / 1000;
    return base + 9 * Math.sin(t * speed) + 3 * Math.sin(t * speed * 3.7);
  };

  // The simulated commands read their arguments as loosely as the real command table accepts them.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const commands: Record<string, (a: Record<string, any>) => unknown> = {
    list_devices: () => devices,
    hid_request_device: (a) =>
      (connected = connected || devices.some((d) => d.vendor_id === a.vendorId && d.product_id === a.productId)),
    hid_check_device: () => connected,
    hid_disconnect_device: () => ((connected = false), null),
    hid_send_report: () => {
      if (!connected) throw 'Device not opened';
      return null;
    },
    hid_receive_feature_report: (a) => {
      if (!connected) throw 'Device not opened';
      return Array.from({ length: Math.min(a.length, 64) }, (_, i) => (i === 0 ? a.reportId : (i * 37) & 0xff));
    },
    get_report: (a) => {
      if (!['input', 'output', 'feature'].includes(a.kind)) throw `report type không hợp lệ: ${a.kind}`;
      return Array.from({ length: Math.min(Math.max(a.len, 1), 4096) }, (_, i) => i & 0xff);
    },
    send_report: (a) => Math.min(Math.max(a.padTo, a.data.length, 1), 4096),
    read_report_descriptor: () => [
      0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81,
      0x02, 0x09, 0x01, 0x91, 0x02, 0xc0,
    ],
    reset_to_boot: (a) => {
      const d = devices.find((x) => x.bus === a.bus && x.address === a.address);
      if (!d) throw `không tìm thấy thiết bị tại bus ${a.bus} address ${a.address}`;
      // The unit really leaves: it comes back as a bootloader at a new address.
      if (d.vendor_id === 0x8888) {
        setTimeout(() => (devices = devices.filter((x) => x !== d)), 200);
        setTimeout(() => (devices = [...devices, bootAt(nextAddress++)]), 1200);
      }
      return {
        sent_len: a.payloadLen === 0 ? 256 : Math.min(a.payloadLen, 4096),
        set_ok: true,
        set_err: null,
        get_ok: true,
        get_err: null,
        resp_head: [0x55, ...Array(15).fill(0)],
        ack: true,
      };
    },
    wait_for_boot: () => devices.find((d) => d.vendor_id === 0) ?? null,
    get_monitor_data: (a) => {
      const d = devices.find((x) => x.bus === a.bus && x.address === a.address);
      if (!d) throw `không tìm thấy thiết bị tại bus ${a.bus} address ${a.address}`;
      if (d.vendor_id !== 0x8888)
        throw 'sai loại thiết bị: (không tên) 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.';
      const out = [level(-14, 1.1), level(-16, 1.3), level(-22, 0.7), level(-30, 0.5), level(-26, 0.9)];
      return {
        in_l: level(-12, 1.2),
        in_r: level(-13, 1.0),
        out_l: out[0],
        out_r: out[1],
        out_sub: out[2],
        out_cen: out[3],
        out_mon: out[4],
        comp_reduction: Math.max(0, 4 + 4 * Math.sin((performance.now() - t0) / 900)),
        peak: out.some((x) => x > -0.5),
      };
    },
    inspect_mva: (a) => {
      const f = files.get(a.path);
      if (!f) throw `Không đọc được file ${a.path}: No such file or directory`;
      return inspectVariant(f.variant, f.magic);
    },
    save_temp_mva: (a) => {
      const b = a.bytes as ArrayLike<number>;
      files.set(TEMP, { variant: b[0] === 0x4d && b[1] === 0x56 ? 'good' : 'notmva', magic: [b[0] ?? 0, b[1] ?? 0] });
      return TEMP;
    },
    cancel_flash: () => ((cancel = true), null),
    cancel_download: () => ((cancelDownload = true), null),
    'dialog:open': () => PICKED,
    'dialog:save': (a) => `/home/technician/${a.defaultPath ?? 'flash.log'}`,
    'fs:write_text_file': () => null,
    ...stationCommands(emit, (path) => {
      const f = files.get(path);
      if (!f) throw `cannot read ${path}: No such file or directory`;
      return new Uint8Array(demoInfo(f.variant).mva.total_size);
    }),
  };

  return {
    ready: Promise.resolve().then(() => void (t0 = performance.now())),
    async invoke(command, args = {}) {
      await sleep(20);
      if (command === 'flash_mva') {
        cancel = false;
        return flash(args as never);
      }
      if (command === 'download_mva_url') return download(String(args.url));
      const c = commands[command];
      if (!c) throw `Command ${command} not found`;
      return c(args);
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
  };
}
