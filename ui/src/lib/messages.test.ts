import { describe, expect, it } from 'vitest';
import shared from '../../../tests/fixtures/explained-texts.json';
import table from './explanations.json';
import { explain, FILE_CHANGED, skipText, warningText } from './messages';

// Every message family the back end sends, as it sends it, with words the English must carry.
const CASES: [string, string, string[]][] = [
  ['Upload cancelled', 'cancelled', ['cancelled']],
  ['CRC file MVA sai: tính 0x5C1E, trong file 0x1234', 'crc', ['damaged', '0x5C1E', '0x1234']],
  [
    'file changed since inspection: expected 12672 bytes with CRC 0x1234, found 13184 bytes with CRC 0xA0B1',
    'file-changed',
    ['12,672', '0x1234', '13,184', '0xA0B1'],
  ],
  [FILE_CHANGED, 'file-changed', ['changed']],
  ['File too small: 8 bytes', 'not-mva', ['8 bytes']],
  ['Invalid MVA magic: 4D 5A', 'not-mva', ['4D 5A']],
  ['Invalid block_count: 17', 'damaged', ['17 blocks']],
  ['Unexpected EOF at block header offset 0x5', 'truncated', ['byte 5']],
  ['Block 0x04 at 0x5: data_end 0x40e exceeds file size 0x20', 'truncated', ['block 4', '1,038', '32']],
  ['Missing code metadata for FlashBoot', 'no-flashboot', ['no FlashBoot']],
  ['FlashBoot data out of bounds: need 70000 but MVA is 65000 bytes', 'no-flashboot', ['70,000', '65,000']],
  [
    'Không đọc được file /tmp/x: y.mva: No such file or directory',
    'file-read',
    ['/tmp/x: y.mva', 'No such file or directory'],
  ],
  ['Không đọc được file /dev/zero: not a regular file', 'not-a-file', ['/dev/zero', 'not a regular file']],
  ['Không đọc được file /tmp/big.mva: larger than 64 MiB', 'not-a-file', ['/tmp/big.mva', '64 MiB']],
  ['HTTP download fail: Could not resolve host: fw.example', 'download', ['Could not resolve host: fw.example']],
  ['HTTP 404 khi tải firmware từ cloud', 'http-status', ['404 (not found)']],
  ['HTTP 503 khi tải firmware từ cloud', 'http-status', ['503 (server error)']],
  ['đọc body fail: Operation timed out: no data received for 15000 ms', 'download', ['no data received']],
  ['firmware tải về quá ngắn (63 byte) — có thể không phải file MVA', 'download-short', ['63 bytes']],
  ['Download cancelled', 'download-cancelled', ['cancelled']],
  ['không tìm thấy thiết bị tại bus 1 address 4', 'not-found', ['bus 1, address 4']],
  ['không đọc được descriptor', 'usb', ['description']],
  [
    'sai loại thiết bị: (không tên) 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.',
    'wrong-kind',
    ['unnamed device 0000:2244', 'application mode'],
  ],
  [
    'sai loại thiết bị: Klemora DSP 8888:0001 (cần Boot). SDK = 8888:*, Boot = 0000:2244.',
    'wrong-kind',
    ['Klemora DSP 8888:0001', 'bootloader'],
  ],
  ['mở thiết bị lỗi: Access denied (insufficient permissions)', 'open', ['access denied']],
  ['Failed to open device: Resource busy', 'open', ['another program']],
  ['Operation timed out', 'usb', ['time-out']],
  ['No such device (it may have been disconnected)', 'usb', ['disappeared']],
  ['Timeout: không thấy bootloader 0000:2244 sau khi reset.', 'no-bootloader', ['9 s']],
  ['phản hồi cxxx chỉ 11 byte, cần >= 12', 'protocol', ['11 bytes']],
  ['phản hồi chunk quá ngắn', 'protocol', ['too short']],
  ['Chunk 3 bad ACK: 0x00', 'refused-chunk', ['chunk 3', '0x00']],
  ['luồng nạp lỗi: task aborted', 'internal', ['task aborted']],
  ['Task panicked: boom', 'internal', ['boom']],
  ['Another flash is already running', 'busy', ['already running']],
  ['Invalid monitor response', 'protocol', ['level request']],
  ['Device not opened', 'not-connected', ['connected']],
  ['report type không hợp lệ: Input', 'input', ['“Input”']],
  ['payload 5000 byte vượt quá 4096', 'input', ['5,000', '4,096']],
  ['yêu cầu 70000 byte vượt quá giới hạn 65535 byte của một control transfer', 'input', ['70,000', '65,535']],
  ['Command cancel_download not found', 'unsupported', ['cancel_download']],
  [
    'invalid args `bus` for command `flash_mva`: invalid value: integer `300`, expected u8',
    'internal',
    ['could not read'],
  ],
];

describe('back-end messages in English', () => {
  it.each(CASES)('%s', (raw, family, words) => {
    const e = explain(raw);
    expect(e).toMatchObject({ family, raw, known: true });
    for (const w of words) expect(e.text).toContain(w);
    expect(e.action.length).toBeGreaterThan(5);
    // The English never just repeats the Vietnamese.
    expect(e.text).not.toMatch(/không|tải|thiết bị|sai|cần|chờ/);
  });

  it.each([
    'Something else entirely',
    'Chunk 3 bad ACK: 0x0',
    'HTTP 404 khi tải firmware',
    'CRC file MVA sai: tính 0x5c1e, trong file 0x1234 ',
  ])('keeps %j as it is', (raw) => {
    expect(explain(raw)).toEqual({ family: 'unknown', text: raw, action: '', raw, known: false });
  });

  it('gives the HTTP status its own next step', () => {
    expect(explain('HTTP 404 khi tải firmware từ cloud').action).toMatch(/no file at that address/);
    expect(explain('HTTP 403 khi tải firmware từ cloud').action).toMatch(/access rights/);
    expect(explain('HTTP 502 khi tải firmware từ cloud').action).toMatch(/try again later/);
  });

  it('tells a bootloader target from another wrong device', () => {
    expect(
      explain('sai loại thiết bị: (không tên) 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.').action,
    ).toMatch(/flash it/);
    expect(explain('sai loại thiết bị: Mouse 046D:C077 (cần Sdk). SDK = 8888:*, Boot = 0000:2244.').action).toMatch(
      /Devices panel/,
    );
  });
});

describe('skip reasons and warnings in English', () => {
  it.each([
    ['tất cả (4 cờ đều 0)', 'Everything: the chip said it needs no region (all four flags 0)'],
    ['FlashBoot (allow_flashboot tắt)', 'FlashBoot: the chip asked for it, but “Allow FlashBoot” was off'],
    ['Const (cờ tắt)', 'Const: the chip did not ask for it'],
    ['Config (không có dữ liệu)', 'Config: the file has no data for it'],
    ['something new', 'something new'],
  ])('%s', (raw, text) => expect(skipText(raw)).toBe(text));

  it.each([
    ['không đọc được metadata trong payload Code', 'The Code block carries no metadata.'],
    ['khối metadata không có magic C9BDBEB0', 'The code metadata lacks its marker C9BDBEB0.'],
    ['flashboot_size = 0xFFFFFF không hợp lệ', 'The FlashBoot size 0xFFFFFF is not valid.'],
    ['khối metadata thứ hai không có magic', 'The second code header lacks its marker.'],
    ['other', 'other'],
  ])('%s', (raw, text) => expect(warningText(raw)).toBe(text));
});

// The texts and their English as tests/fixtures/explained-texts.json pins them;
// tonvale-cli's reading of the same table is held to the same file, so the
// page and the terminal cannot drift apart.
describe('the shared table, read as the CLI reads it', () => {
  it.each(shared.errors.map((c) => [c.raw, c] as const))('%j', (raw, c) => {
    const e = explain(raw);
    expect({ family: e.family, text: e.text, action: e.action }).toEqual({
      family: c.family,
      text: c.text,
      action: c.action,
    });
  });
  it.each(shared.skips.map((c) => [c.raw, c.text] as const))('skip %j', (raw, text) =>
    expect(skipText(raw)).toBe(text),
  );
  it.each(shared.warnings.map((c) => [c.raw, c.text] as const))('warning %j', (raw, text) =>
    expect(warningText(raw)).toBe(text),
  );
});

// The page's Vietnamese of the same table: every entry has one, it fills in the
// same parts of the back end's text, and a map the English uses exists too.
describe('back-end messages in Vietnamese', () => {
  const holes = (t: string) => (t.match(/\{\d+(?:\|[a-z_]+)*\}/g) ?? []).sort();
  const entries = [...table.errors, ...table.skips, ...table.dry_run_skips, ...table.warnings] as {
    pattern: string;
    text: string;
    vi_text?: string;
    action?: string;
    vi_action?: string;
  }[];

  it.each(entries.map((e) => [e.pattern, e] as const))('%s', (_p, e) => {
    expect(e.vi_text?.trim()).toBeTruthy();
    expect(holes(e.vi_text!)).toEqual(holes(e.text));
    if (e.action) {
      expect(e.vi_action?.trim()).toBeTruthy();
      expect(holes(e.vi_action!)).toEqual(holes(e.action));
    }
  });

  it('has every map in Vietnamese with the same entries', () => {
    for (const [name, map] of Object.entries(table.maps))
      expect(Object.keys(table.maps_vi[name as keyof typeof table.maps_vi]).sort(), name).toEqual(
        Object.keys(map).sort(),
      );
  });

  it.each(CASES)('%s', (raw, family, words) => {
    const en = explain(raw);
    const vi = explain(raw, 'vi');
    expect(vi).toMatchObject({ family, raw, known: true });
    expect(vi.text).not.toBe(en.text);
    expect(vi.action).not.toBe(en.action);
    // The numbers and names taken from the back end's text come through unchanged.
    for (const n of words.flatMap((w) => w.match(/0x[0-9A-F]+|\d[\d,]*/g) ?? [])) expect(vi.text).toContain(n);
  });

  it('reads a USB failure with the Vietnamese maps', () => {
    const e = explain('mở thiết bị lỗi: Resource busy', 'vi');
    expect(e.text).toContain('một chương trình khác đang dùng thiết bị');
    expect(e.action).toBe('Đóng các công cụ khác đang dùng bộ điều khiển, rồi thử lại.');
  });

  it.each([
    ['Const (cờ tắt)', false, 'Const: chip không yêu cầu'],
    ['FlashBoot (allow_flashboot tắt)', true, 'FlashBoot: sẽ bị bỏ qua, “Cho phép FlashBoot” đang tắt'],
  ])('skip %s', (raw, dry, text) => expect(skipText(raw, dry, 'vi')).toBe(text));
});
