// A simulated controller for working on the page in a plain browser (`npm run dev`
// and the mock build). A flash replays the back end's own recorded runs
// (tests/fixtures/flash-*.jsonl), chosen by what the real job would meet; the unit
// moves on the simulated bus as the recording says. Downloads report
// "download-progress" and can be cancelled. Never part of the production bundle.
import { mvaInfo, plan } from '../lib/fixtures';
import { CANCELLED, DOWNLOAD_CANCELLED } from '../lib/messages';
import type { Bridge } from '../transport';
import { stationCommands } from './station';
import type { StepEvent } from '../panels/flash/phase';
import { fixture } from '../panels/flash/replay';
import type { FlashOptions, FlashReport, MvaInfo, UsbDev } from '../types';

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
type Variant = 'good' | 'other' | 'crc' | 'notmva';

interface FlashArgs {
  bus: number;
  address: number;
  path: string;
  options: FlashOptions;
  expect?: { size: number; crc: number };
}

/** A line of a recorded run: an event, or the answer or error that ends it. */
type Recorded = { event: string; payload: unknown } | { answer: FlashReport } | { error: string };

// The file the recorded runs flashed: its size, CRC and regions, so the replayed progress fits the plan.
const RECORDED = { size: 70982, crc: 0x2d60, damagedCrc: 0xd29f, code: 5000, konst: 100, config: 300, boot: 1051 };

function demoInfo(variant: Variant): MvaInfo {
  const version = variant === 'other' ? '2.5.0-beta' : '2.4.1';
  const codeLen = variant === 'other' ? RECORDED.code + 4096 : RECORDED.code;
  const info = mvaInfo({
    plan: [
      plan('Code', codeLen, 0x10000),
      plan('Const', RECORDED.konst, 0x40000),
      plan('Config', RECORDED.config, 0x7f000),
    ],
  });
  info.mva.total_size = RECORDED.size + codeLen - RECORDED.code;
  info.mva.crc_computed = variant === 'other' ? 0xa0b1 : RECORDED.crc;
  info.mva.crc_stored = variant === 'other' ? 0xa0b1 : variant === 'crc' ? RECORDED.damagedCrc : RECORDED.crc;
  info.mini!.total_len = RECORDED.boot;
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
      len_in_file: RECORDED.konst + 4,
      flash_addr: 0x40000,
      has_flash_addr: true,
      payload_file_offset: 262200,
      payload_len: RECORDED.konst,
    },
    {
      id: 5,
      name: 'Config',
      file_offset: 311352,
      len_in_file: RECORDED.config + 4,
      flash_addr: 0x7f000,
      has_flash_addr: true,
      payload_file_offset: 311361,
      payload_len: RECORDED.config,
    },
  ];
  info.mva.flash_map = [
    { name: 'FlashBoot', flash_start: 0, flash_end: 0x10000, size: 0x10000 },
    { name: 'Code', flash_start: 0x10000, flash_end: 0x10000 + codeLen, size: codeLen },
    { name: 'Const', flash_start: 0x40000, flash_end: 0x40000 + RECORDED.konst, size: RECORDED.konst },
    { name: 'Config', flash_start: 0x7f000, flash_end: 0x7f000 + RECORDED.config, size: RECORDED.config },
  ];
  info.basic.code_size = codeLen;
  info.basic.const_size = RECORDED.konst;
  info.basic.config_size = RECORDED.config;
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

  /** Which recorded run the real job would replay here: its checks first, then where the unit is. */
  function recordingFor(args: FlashArgs, dev: UsbDev | undefined): string {
    const file = files.get(args.path);
    const e = args.expect;
    if (file && e) {
      const i = inspectVariant(file.variant, file.magic);
      if (e.size !== i.mva.total_size || e.crc !== i.mva.crc_computed) return 'flash-expect-mismatch.jsonl';
      if (!i.mva.crc_ok) return 'flash-crc-refused.jsonl';
    }
    if (args.options.dry_run) return 'flash-dry-run.jsonl';
    if (dev && dev.vendor_id === 0 && dev.product_id === 0x2244) return 'flash-from-bootloader.jsonl';
    return 'flash-ok.jsonl';
  }

  /** The unit as the recording moves it: into its bootloader where the wait found it, back where the answer says. */
  function follow(ev: StepEvent, dev: UsbDev | undefined) {
    const at = /^(\d+):(\d+)$/.exec(ev.detail ?? '');
    if (ev.step === 'wait' && ev.state === 'done' && at) {
      devices = [...devices.filter((d) => d !== dev), { ...bootAt(Number(at[2])), bus: Number(at[1]) }];
    }
  }

  async function flash(args: FlashArgs): Promise<FlashReport> {
    const dev = devices.find((d) => d.bus === args.bus && d.address === args.address);
    if (!files.has(args.path)) throw `Không đọc được file ${args.path}: No such file or directory`;
    let active: StepEvent['step'] | null = null;
    for (const line of fixture(recordingFor(args, dev)) as Recorded[]) {
      if ('answer' in line) {
        settle(line.answer, dev);
        return line.answer;
      }
      if ('error' in line) throw line.error;
      // A Cancel ends the run as the recorded cancelled one ends: the running step fails with its text.
      if (cancel && active) {
        emit('flash-step', { step: active, state: 'failed', detail: CANCELLED, wait: null });
        throw CANCELLED;
      }
      const p = line.payload as StepEvent;
      if (line.event === 'flash-step') {
        active = p.state === 'active' ? p.step : active === p.step ? null : active;
        follow(p, dev);
      }
      emit(line.event, line.payload);
      await sleep(line.event === 'flash-progress' ? 250 : p?.wait ? Math.min(p.wait.ms, 600) : 40);
    }
    throw 'the recording ended without an answer';
  }

  /** After the answer: the unit is back in its application where the back end followed it. */
  function settle(answer: FlashReport, dev: UsbDev | undefined) {
    const u = answer.unit;
    devices = devices.filter((d) => !(d.vendor_id === 0 && d.product_id === 0x2244) || !u || u.mode !== 'application');
    if (u?.mode === 'application' && u.bus !== null && u.address !== null)
      devices = [...devices, { ...APP, bus: u.bus, address: u.address, serial: dev?.serial || APP.serial }];
  }

  async function download(url: string): Promise<string> {
    if (!/^https?:\/\//.test(url)) throw 'HTTP download fail: URL rejected: Unsupported protocol';
    cancelDownload = false;
    const total = RECORDED.size;
    const known = !/chunked/.test(url);
    for (let i = 1; i <= 12; i++) {
      if (cancelDownload) throw DOWNLOAD_CANCELLED;
      await sleep(120);
      if (i === 2 && /404/.test(url)) throw 'HTTP 404 khi tải firmware từ cloud';
      // A stalled server: nothing more arrives until the download is cancelled.
      while (/stall/.test(url) && i > 3) {
        if (cancelDownload) throw DOWNLOAD_CANCELLED;
        await sleep(100);
      }
      emit('download-progress', { bytes: Math.round((total * i) / 12), total: known ? total : null });
    }
    if (/short/.test(url)) throw 'firmware tải về quá ngắn (42 byte) — có thể không phải file MVA';
    const variant: Variant = /crc/.test(url)
      ? 'crc'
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
