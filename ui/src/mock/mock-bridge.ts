// A simulated controller for working on the page in a plain browser (`npm run dev`).
// Never part of the production bundle.
import { flags as mkFlags, mvaInfo, plan } from '../fixtures';
import type { Bridge } from '../bridge';
import type { FlashOptions, MvaInfo, UsbDev } from '../types';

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
const BOOT: UsbDev = { ...APP, address: 9, vendor_id: 0, product_id: 0x2244, manufacturer: '', product: '', serial: '', interfaces: [{ number: 0, class: 3, subclass: 0, protocol: 0, endpoints: 0 }], hid_interface: 0 };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function demoInfo(): MvaInfo {
  const info = mvaInfo({
    plan: [plan('Code', 196608, 0x10000), plan('Const', 49152, 0x40000), plan('Config', 8192, 0x7f000)],
  });
  info.mva.total_size = 0x10000 + 196608 + 49152 + 8192 + 64;
  info.mva.blocks = [
    { id: 1, name: 'Version', file_offset: 5, len_in_file: 32, flash_addr: 0, has_flash_addr: false, payload_file_offset: 10, payload_len: 32 },
    { id: 2, name: 'Code+FlashBoot', file_offset: 42, len_in_file: 0x10000 + 196608 + 4, flash_addr: 0, has_flash_addr: true, payload_file_offset: 51, payload_len: 0x10000 + 196608 },
    { id: 4, name: 'Const', file_offset: 262191, len_in_file: 49156, flash_addr: 0x40000, has_flash_addr: true, payload_file_offset: 262200, payload_len: 49152 },
    { id: 5, name: 'Config', file_offset: 311352, len_in_file: 8196, flash_addr: 0x7f000, has_flash_addr: true, payload_file_offset: 311361, payload_len: 8192 },
  ];
  info.mva.flash_map = [
    { name: 'FlashBoot', flash_start: 0, flash_end: 0x10000, size: 0x10000 },
    { name: 'Code', flash_start: 0x10000, flash_end: 0x40000, size: 196608 },
    { name: 'Const', flash_start: 0x40000, flash_end: 0x4c000, size: 49152 },
    { name: 'Config', flash_start: 0x7f000, flash_end: 0x81000, size: 8192 },
  ];
  info.basic.code_size = 196608;
  info.basic.const_size = 49152;
  info.basic_hex = '00 00 00 00 00 00 00 00 00 00 03 00 00 c0 00 00 00 00 04 00 ff 00 00 00 00 00 00 00 6e 00 00 00 00 30 00 00 56 34 12 00 00 20 00 00 00 f0 07 00 00 00 00 00 02 04 05 00';
  info.mini!.head_hex = '4d 56 b2 16 03 01 20 00 00 00 31 2e 32 2e 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 04 30 00 00 00 00 00 00 c9 bd be b0 00 00 00 00 00 00 00 00 00';
  info.mini!.tail_hex = '00 00 00 00 00 00 00 00 00 00 00 00 ef be 00 00';
  return info;
}

export function createMockBridge(): Bridge {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  let devices: UsbDev[] = [APP];
  let connected = false;
  let cancel = false;
  let t0 = 0;

  const log = (level: 'info' | 'warn', msg: string) => emit('flash-log', { level, msg });

  async function region(label: string, len: number) {
    const n = Math.ceil(len / 4096);
    log('info', `${label}: ${len} byte, ${n} chunk; ghi chunk 1..${n - 1} trước, chunk 0 cuối`);
    const order = [...Array.from({ length: n - 1 }, (_, i) => i + 1), 0];
    let k = 0;
    for (const idx of order) {
      if (cancel) throw 'Upload cancelled';
      if (idx === 0) log('info', `${label}: ghi chunk 0 (cuối cùng)`);
      await sleep(90);
      k++;
      emit('flash-progress', { label, chunk_index: idx, total_chunks: n, bytes_done: Math.min(len, k * 4096), bytes_total: len });
    }
    log('info', `${label}: xong ${n} chunk`);
  }

  async function flash(args: { bus: number; address: number; path: string; options: FlashOptions }) {
    const info = demoInfo();
    const o = args.options;
    const dev = devices.find((d) => d.bus === args.bus && d.address === args.address);
    if (!dev) throw `không tìm thấy thiết bị tại bus ${args.bus} address ${args.address}`;
    if (dev.vendor_id === 0 && dev.product_id === 0x2244) log('info', 'Chip đã ở Boot mode (0000:2244) — bỏ qua reset');
    else {
      await sleep(300);
      devices = [];
      log('info', 'ACK 0x55 — chờ Unnamed Device 0000:2244…');
      await sleep(1600);
      devices = [BOOT];
    }
    log('info', 'Boot device: Unnamed Device 0000:2244 bus 1 addr 9');
    if (cancel) throw 'Upload cancelled';
    log('info', `thân BASIC 56 byte: ${info.basic_hex}`);
    log('info', '-> cxxx     [63 78 78 78 00 00 00 00 00 00 03 00 00 c0 00 00 00 00 04 00 ff 00 00 00...]');
    const f = o.dry_run ? mkFlags(false, false, false, false) : mkFlags(true, true, true, false);
    log('info', o.dry_run ? 'BASIC_CMD: dry-run, không đọc phản hồi' : 'BASIC_CMD: flags [55 55 55 00] Code=true Const=true Config=true FBoot=false');
    emit('upload-flags', f);
    const forced = o.dry_run || o.ignore_flags;
    const skipped: string[] = [];
    let wroteBoot = false;
    if (forced || f.flashboot) {
      if (!o.allow_flashboot) {
        log('warn', 'cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua.');
        skipped.push('FlashBoot (allow_flashboot tắt)');
      } else {
        log('info', `FlashBoot mini-MVA ${info.mini!.total_len} byte (${info.mini!.raw_len} raw + ${info.mini!.hdr_len} hdr + 4 CRC), CRC=0xBEEF`);
        log('info', '-> bootdat  [62 6f 6f 74 64 61 74 00...]');
        log('info', 'chờ xoá flash 200 ms');
        await sleep(200);
        await region('FlashBoot', info.mini!.total_len);
        wroteBoot = true;
        log('info', '-> cxxx     [63 78 78 78...]');
      }
    }
    const steps: [string, string, number, number][] = [
      ['Code', 'codedata', info.plan[0].len, info.plan[0].erase_wait_ms],
      ['Const', 'constdat', info.plan[1].len, info.plan[1].erase_wait_ms],
      ['Config', 'cnfgdat', info.plan[2].len, info.plan[2].erase_wait_ms],
    ];
    const wrote: Record<string, boolean> = {};
    for (const [label, word, len, wait] of steps) {
      if (label !== 'Code') {
        if (cancel) throw 'Upload cancelled';
        log('info', '-> cxxx     [63 78 78 78...]');
      }
      if (cancel) throw 'Upload cancelled';
      log('info', `-> ${word.padEnd(8)} [${Array.from(word.trim(), (c) => c.charCodeAt(0).toString(16)).join(' ')}...]`);
      log('info', `chờ xoá flash ${wait} ms`);
      await sleep(Math.min(wait, 600));
      await region(label, len);
      wrote[label] = true;
    }
    await sleep(100);
    if (cancel) log('info', 'Finish cmd ignored (chip rebooting): Upload cancelled');
    else log('info', '-> upinfo   [75 70 69 6e 66 6f 00 00 6f 6b...]');
    log('info', 'Firmware upload complete - chip rebooting');
    setTimeout(() => (devices = [{ ...APP, address: 10 }]), 800);
    return { flags: f, basic: info.basic, wrote_flashboot: wroteBoot, wrote_code: !!wrote.Code, wrote_const: !!wrote.Const, wrote_config: !!wrote.Config, skipped };
  }

  const level = (base: number, speed: number) => {
    const t = (performance.now() - t0) / 1000;
    return base + 9 * Math.sin(t * speed) + 3 * Math.sin(t * speed * 3.7);
  };

  const commands: Record<string, (a: Record<string, any>) => unknown> = {
    list_devices: () => devices,
    hid_request_device: (a) => (connected = devices.some((d) => d.vendor_id === a.vendorId && d.product_id === a.productId)),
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
    read_report_descriptor: () => [0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xc0],
    reset_to_boot: (a) => ({ sent_len: a.payloadLen === 0 ? 256 : Math.min(a.payloadLen, 4096), set_ok: true, set_err: null, get_ok: true, get_err: null, resp_head: [0x55, ...Array(15).fill(0)], ack: true }),
    wait_for_boot: () => devices.find((d) => d.vendor_id === 0) ?? null,
    get_monitor_data: (a) => {
      const d = devices.find((x) => x.bus === a.bus && x.address === a.address);
      if (!d) throw `không tìm thấy thiết bị tại bus ${a.bus} address ${a.address}`;
      if (d.vendor_id !== 0x8888) throw 'sai loại thiết bị: (không tên) 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.';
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
      if (/bad/.test(a.path)) throw 'Invalid MVA magic: 4D 5A';
      return demoInfo();
    },
    save_temp_mva: () => '/tmp/cloud_firmware.mva',
    download_mva_url: (a) => {
      if (!/^https?:\/\//.test(a.url)) throw 'HTTP download fail: URL rejected: Unsupported protocol';
      if (/404/.test(a.url)) throw 'HTTP 404 khi tải firmware từ cloud';
      return '/tmp/cloud_firmware.mva';
    },
    cancel_flash: () => ((cancel = true), null),
    'dialog:open': () => '/home/technician/firmware/klemora-dsp-2.4.1.mva',
    'dialog:save': (a) => `/home/technician/${a.defaultPath ?? 'flash.log'}`,
    'fs:write_text_file': () => null,
  };

  return {
    ready: Promise.resolve().then(() => void (t0 = performance.now())),
    async invoke(command, args = {}) {
      await sleep(command === 'download_mva_url' ? 500 : 20);
      if (command === 'flash_mva') {
        cancel = false;
        return flash(args as never);
      }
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
