import { describe, expect, it } from 'vitest';
import { mvaInfo } from './fixtures';
import { decodeVersion, firmwareVersion } from './version';
import type { Block } from '../types';

const block = (id: number, file_offset: number, payload_len: number): Block => ({
  id,
  name: id === 1 ? 'Version' : 'Code+FlashBoot',
  file_offset,
  len_in_file: payload_len,
  flash_addr: 0,
  has_flash_addr: id === 2,
  payload_file_offset: file_offset + 5,
  payload_len,
});
const hex = (bytes: number[]) => bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ');

/** An inspection whose FlashBoot preview starts with these file bytes. */
function inspected(head: number[], blocks: Block[]) {
  const info = mvaInfo();
  info.mva.blocks = blocks;
  info.mini!.head_hex = hex(head.slice(0, 64));
  return info;
}
const file = (version: number[], pad = 0) => [
  0x4d,
  0x56,
  0xb2,
  0x16,
  0x03,
  0x01,
  version.length + pad,
  0,
  0,
  0,
  ...version,
  ...Array(pad).fill(0),
  0x02,
  0,
  0,
  0,
  0,
];

describe('firmware version from the Version block', () => {
  it.each([
    ['printable text, padded with zeros', [...'1.2.5'].map((c) => c.charCodeAt(0)), 27, '1.2.5'],
    ['bytes: hex with a dotted reading', [2, 4, 1], 1, '02 04 01 (2.4.1)'],
    ['long binary: hex only', Array.from({ length: 12 }, (_, i) => i + 1), 0, '01 02 03 04 05 06 07 08 09 0a 0b 0c'],
    ['all zeros', [0, 0, 0, 0], 0, 'empty'],
  ])('%s', (_name, version, pad, want) => {
    const bytes = file(version, pad);
    const info = inspected(bytes, [block(1, 5, version.length + pad), block(2, 10 + version.length + pad, 300)]);
    expect(firmwareVersion(info)).toBe(want);
    // The same from the file's own bytes, as for a dropped file.
    expect(firmwareVersion(info, Uint8Array.from(bytes))).toBe(want);
  });

  it('marks a version cut off at the end of the preview', () => {
    const text = [...'Klemora DSP firmware 2.4.1 build 2025-03-04 release candidate 7'].map((c) => c.charCodeAt(0));
    const bytes = file(text);
    const info = inspected(bytes, [block(1, 5, text.length), block(2, 10 + text.length, 300)]);
    expect(firmwareVersion(info)).toBe('Klemora DSP firmware 2.4.1 build 2025-03-04 release ca…');
  });

  it.each([
    ['no Version block', [block(2, 5, 300)], true],
    ['Version block after the Code block', [block(2, 5, 30), block(1, 40, 4)], true],
    ['no FlashBoot preview', [block(1, 5, 4), block(2, 14, 300)], false],
  ])('shows nothing for %s', (_name, blocks, mini) => {
    const info = inspected(file([1, 2, 3, 4]), blocks);
    if (!mini) info.mini = null;
    expect(firmwareVersion(info)).toBeNull();
  });

  it('reads the demo file’s version', () => {
    expect(decodeVersion({ bytes: [0x31, 0x2e, 0x32, 0x2e, 0x35, 0, 0], complete: true })).toBe('1.2.5');
    expect(decodeVersion({ bytes: [1, 0, 7], complete: true })).toBe('01 00 07 (1.0.7)');
  });
});
