// Builds small, well-formed MVA firmware files for the page's end-to-end tests.

export function crc16xmodem(bytes: Uint8Array): number {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b << 8;
    for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

export interface FirmwareShape {
  /** Code image bytes after the 64 KiB FlashBoot area. */
  codeBytes: number;
  constBytes: number;
  configBytes: number;
}

const CODE_ADDR = 0x0;
const CONST_ADDR = 0x100000;
const CONFIG_ADDR = 0x1f0000;

export function buildMva({ codeBytes, constBytes, configBytes }: FirmwareShape): Uint8Array {
  const blocks: Uint8Array[] = [];
  const block = (id: number, data: Uint8Array) => {
    const b = new Uint8Array(5 + data.length);
    b[0] = id;
    new DataView(b.buffer).setUint32(1, data.length, true);
    b.set(data, 5);
    blocks.push(b);
  };
  const withAddr = (addr: number, payload: Uint8Array) => {
    const d = new Uint8Array(4 + payload.length);
    new DataView(d.buffer).setUint32(0, addr, true);
    d.set(payload, 4);
    return d;
  };
  const fill = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);

  block(1, new TextEncoder().encode('1.2.5-e2e'));

  const code = fill(0x10000 + codeBytes, 7);
  const v = new DataView(code.buffer);
  const flashbootSize = 0x1200;
  v.setUint32(0xb0, CONST_ADDR, true);
  v.setUint32(0xc0, 0xb0bebdc9, true);
  v.setUint32(0xd8, CONFIG_ADDR, true);
  code[0xe0] = flashbootSize & 0xff;
  code[0xe1] = (flashbootSize >> 8) & 0xff;
  code[0xe2] = 0;
  code[0xe3] = (code[0xe0] + code[0xe1] + code[0xe2]) & 0xff;
  code[0xff] = 0x00;
  if (code.length >= 0x100d5) {
    v.setUint32(0x100c0, 0xb0bebdc9, true);
    code[0x100d4] = 0x00;
  }
  block(2, withAddr(CODE_ADDR, code));
  if (constBytes > 0) block(4, withAddr(CONST_ADDR, fill(constBytes, 3)));
  if (configBytes > 0) block(5, withAddr(CONFIG_ADDR, fill(configBytes, 5)));

  const bodyLen = 5 + blocks.reduce((n, b) => n + b.length, 0);
  const out = new Uint8Array(bodyLen + 4);
  out.set([0x4d, 0x56, 0xb2, 0x16, blocks.length]);
  let off = 5;
  for (const b of blocks) {
    out.set(b, off);
    off += b.length;
  }
  const crc = crc16xmodem(out.subarray(0, bodyLen));
  out[bodyLen] = crc & 0xff;
  out[bodyLen + 1] = crc >> 8;
  return out;
}
