// The back end's messages (often Vietnamese, always terse) in plain English with
// the next thing to do. The raw text always travels along: it is what goes into
// the log, the record and a bug report.

export interface Explained {
  /** Which kind of message this is; 'unknown' when no entry matched. */
  family: string;
  /** What happened, in a sentence. The raw text itself when unknown. */
  text: string;
  /** What to do next; empty when unknown. */
  action: string;
  /** The back end's text, unchanged. */
  raw: string;
  known: boolean;
}

/** The page's own refusal when the file on disk is no longer the one inspected. */
export const FILE_CHANGED = 'The file changed since you inspected it — inspect it again';
export const CANCELLED = 'Upload cancelled';
export const DOWNLOAD_CANCELLED = 'Download cancelled';

const dec = (hex: string) => parseInt(hex, 16);
const n = (s: string) => Number(s).toLocaleString('en-US');

const USB: Record<string, { text: string; action: string }> = {
  'Input/Output Error': {
    text: 'a USB transfer failed (input/output error)',
    action: 'Check the cable and the connection, then try again.',
  },
  'Invalid parameter': {
    text: 'the USB request was refused as invalid',
    action: 'Try again; if it happens again, report it with the record.',
  },
  'Access denied (insufficient permissions)': {
    text: 'this computer does not let the tool use the device (access denied)',
    action: 'Check that this user may use the USB device, then reconnect the controller.',
  },
  'No such device (it may have been disconnected)': {
    text: 'the device disappeared from USB (unplugged, or restarting)',
    action: 'Check the cable, then pick the controller again on the Devices panel.',
  },
  'Entity not found': { text: 'the USB interface was not found', action: 'Reconnect the controller and try again.' },
  'Resource busy': {
    text: 'another program is using the device',
    action: 'Close other tools that use the controller, then try again.',
  },
  'Operation timed out': {
    text: 'the device did not answer in time (USB time-out)',
    action: 'Check the cable and the power, reconnect the controller and try again.',
  },
  Overflow: {
    text: 'the device sent more data than asked for',
    action: 'Try again; if it happens again, reconnect the controller.',
  },
  'Pipe error': {
    text: 'the device refused the request (USB stall)',
    action: 'Check that the target is the right kind of device, reconnect it and try again.',
  },
  'System call interrupted (perhaps due to signal)': { text: 'the USB transfer was interrupted', action: 'Try again.' },
  'Insufficient memory': {
    text: 'the computer ran out of memory for the USB transfer',
    action: 'Close other programs and try again.',
  },
  'Operation not supported or unimplemented on this platform': {
    text: 'this computer does not support that USB operation',
    action: 'Report it with the record.',
  },
  'Other error': { text: 'an unknown USB error occurred', action: 'Reconnect the controller and try again.' },
};

function usb(e: string): { text: string; action: string } {
  return USB[e] ?? { text: `“${e}”`, action: 'Reconnect the controller and try again.' };
}

const HTTP_NAMES: Record<number, string> = {
  400: 'bad request',
  401: 'not authorised',
  403: 'forbidden',
  404: 'not found',
  410: 'gone',
  429: 'too many requests',
};

function httpAction(status: number): string {
  if (status === 404 || status === 410) return 'Check the link: there is no file at that address.';
  if (status === 401 || status === 403) return 'The link needs access rights: ask for one that works without a login.';
  if (status >= 500) return 'The server has a problem: try again later.';
  if (status >= 300 && status < 400) return 'The server sent the download elsewhere: ask for the file’s direct link.';
  return 'Check the link and fetch again.';
}

type Entry = {
  family: string;
  re: RegExp;
  text: (m: RegExpExecArray) => string;
  action: (m: RegExpExecArray) => string;
};

const fresh = 'Get a fresh copy of the firmware file, then inspect it again.';
const pick = 'Pick the controller again on the Devices panel.';
const reflash = 'Flash again. If it fails the same way, reconnect the controller and try once more.';

const ENTRIES: Entry[] = [
  {
    family: 'cancelled',
    re: /^Upload cancelled$/,
    text: () => 'You cancelled the flash.',
    action: () =>
      'What was written so far stays and the controller waits in its bootloader: flash it again to bring it back.',
  },
  {
    family: 'crc',
    re: /^CRC file MVA sai: tính 0x([0-9A-F]{4}), trong file 0x([0-9A-F]{4})$/,
    text: (m) => `The firmware file is damaged: its content has checksum 0x${m[1]}, but the file says 0x${m[2]}.`,
    action: () => fresh,
  },
  {
    family: 'file-changed',
    re: /^file changed since inspection: expected (\d+) bytes with CRC 0x([0-9A-F]{4}), found (\d+) bytes with CRC 0x([0-9A-F]{4})$/,
    text: (m) =>
      `The file changed after you inspected it: it was ${n(m[1])} bytes with CRC 0x${m[2]}, now it is ${n(m[3])} bytes with CRC 0x${m[4]}.`,
    action: () => 'Inspect the file again and check that it is the firmware you want before flashing.',
  },
  {
    family: 'file-changed',
    re: /^The file changed since you inspected it — inspect it again$/,
    text: () =>
      'The file changed since you inspected it: another window or program wrote a different firmware into it.',
    action: () => 'Inspect it again and check that it is the firmware you want before flashing.',
  },
  {
    family: 'not-mva',
    re: /^File too small: (\d+) bytes$/,
    text: (m) => `This is not a firmware file: it has only ${n(m[1])} bytes.`,
    action: () => 'Choose the .mva firmware file.',
  },
  {
    family: 'not-mva',
    re: /^Invalid MVA magic: ([0-9A-F]{2}) ([0-9A-F]{2})$/,
    text: (m) => `This is not an MVA firmware file: it begins with the bytes ${m[1]} ${m[2]} instead of “MV”.`,
    action: () => 'Choose the .mva firmware file.',
  },
  {
    family: 'damaged',
    re: /^Invalid block_count: (\d+)$/,
    text: (m) => `The firmware file is damaged: it claims ${m[1]} blocks, where 1 to 16 are possible.`,
    action: () => fresh,
  },
  {
    family: 'truncated',
    re: /^Unexpected EOF at block header offset 0x([0-9a-f]+)$/,
    text: (m) => `The firmware file is cut short: it ends inside a block header, at byte ${n(String(dec(m[1])))}.`,
    action: () => 'Download or copy the file again: it was not transferred completely.',
  },
  {
    family: 'truncated',
    re: /^Block 0x([0-9a-f]{2}) at 0x([0-9a-f]+): data_end 0x([0-9a-f]+) exceeds file size 0x([0-9a-f]+)$/,
    text: (m) =>
      `The firmware file is cut short: block ${dec(m[1])} needs ${n(String(dec(m[3])))} bytes, but the file has ${n(String(dec(m[4])))}.`,
    action: () => 'Download or copy the file again: it was not transferred completely.',
  },
  {
    family: 'no-flashboot',
    re: /^Missing code metadata for FlashBoot$/,
    text: () => 'This file has no FlashBoot image: its Code block carries no metadata.',
    action: () => 'Untick “Allow FlashBoot”, or use a firmware file that includes FlashBoot.',
  },
  {
    family: 'no-flashboot',
    re: /^FlashBoot data out of bounds: need (\d+) but MVA is (\d+) bytes$/,
    text: (m) => `The file’s FlashBoot image is incomplete: it needs ${n(m[1])} bytes, but the file has ${n(m[2])}.`,
    action: () => 'Untick “Allow FlashBoot”, or use a firmware file that includes FlashBoot.',
  },
  {
    family: 'file-read',
    re: /^Không đọc được file (.*): ([^:]*)$/s,
    text: (m) => `The file ${m[1]} could not be read: ${m[2]}.`,
    action: () => 'Check that the file is still there and readable, then load it again.',
  },
  {
    family: 'file-write',
    re: /^Không ghi được file (.*): ([^:]*)$/s,
    text: (m) => `The firmware file ${m[1]} could not be written: ${m[2]}.`,
    action: () => 'Check the free space of the temporary folder, then try again.',
  },
  {
    family: 'download',
    re: /^HTTP download fail: (.*)$/s,
    text: (m) => `The download failed: ${m[1]}.`,
    action: () => 'Check the link and the network connection, then fetch again.',
  },
  {
    family: 'http-status',
    re: /^HTTP (\d{3}) khi tải firmware từ cloud$/,
    text: (m) =>
      `The server answered HTTP ${m[1]}${HTTP_NAMES[Number(m[1])] ? ` (${HTTP_NAMES[Number(m[1])]})` : Number(m[1]) >= 500 ? ' (server error)' : ''}.`,
    action: (m) => httpAction(Number(m[1])),
  },
  {
    family: 'download',
    re: /^đọc body fail: (.*)$/s,
    text: (m) => `The download broke off: ${m[1]}.`,
    action: () => 'Fetch again. The firmware file loaded before is unchanged.',
  },
  {
    family: 'download-short',
    re: /^firmware tải về quá ngắn \((\d+) byte\) — có thể không phải file MVA$/,
    text: (m) => `The download has only ${n(m[1])} bytes, so it is not a firmware file (perhaps an error page).`,
    action: () => 'Check that the link points at the .mva file itself.',
  },
  {
    family: 'download-cancelled',
    re: /^Download cancelled$/,
    text: () => 'You cancelled the download.',
    action: () => 'The firmware file loaded before is unchanged.',
  },
  {
    family: 'not-found',
    re: /^không tìm thấy thiết bị tại bus (\d+) address (\d+)$/,
    text: (m) =>
      `No device is at bus ${m[1]}, address ${m[2]} any more: it was unplugged, or restarted at a new address.`,
    action: () => pick,
  },
  {
    family: 'usb',
    re: /^không đọc được descriptor$/,
    text: () => 'The device’s USB description could not be read.',
    action: () => 'Reconnect the controller and try again.',
  },
  {
    family: 'wrong-kind',
    re: /^sai loại thiết bị: (.*) ([0-9A-F]{4}):([0-9A-F]{4}) \(cần (Sdk|Boot)\)\. SDK = 8888:\*, Boot = 0000:2244\.$/s,
    text: (m) =>
      `The device there is ${m[1] === '(không tên)' ? 'an unnamed device' : m[1]} ${m[2]}:${m[3]}, not a controller ${m[4] === 'Sdk' ? 'in application mode (8888:xxxx)' : 'in its bootloader (0000:2244)'}.`,
    action: (m) =>
      m[4] === 'Sdk' && m[2] === '0000' && m[3] === '2244'
        ? 'The controller is in its bootloader: flash it to bring it back to application mode.'
        : pick,
  },
  {
    family: 'open',
    re: /^mở thiết bị lỗi: (.*)$/s,
    text: (m) => `The device could not be opened: ${usb(m[1]).text}.`,
    action: (m) => usb(m[1]).action,
  },
  {
    family: 'open',
    re: /^Failed to open device: (.*)$/s,
    text: (m) => `The device could not be opened: ${usb(m[1]).text}.`,
    action: (m) => usb(m[1]).action,
  },
  {
    family: 'no-bootloader',
    re: /^Timeout: không thấy bootloader 0000:2244 sau khi reset\.$/,
    text: () => 'The controller did not come back as a bootloader (0000:2244) within 9 s of the restart.',
    action: () =>
      'Unplug it and plug it back in. If it then shows as a bootloader, flash it from there; if it is back in application mode, flash again.',
  },
  {
    family: 'not-running',
    re: /^the unit did not come back to its application$/,
    text: () =>
      'The controller did not come back running its application: it is waiting in its bootloader, or it left the bus.',
    action: () =>
      'If it waits in its bootloader, flash it from there (with “Write every region” when the chip asked for nothing); if it is gone, unplug it and plug it back in.',
  },
  {
    family: 'protocol',
    re: /^phản hồi cxxx chỉ (\d+) byte, cần >= 12$/,
    text: (m) => `The bootloader gave a short answer: ${m[1]} bytes instead of at least 12.`,
    action: () => reflash,
  },
  {
    family: 'protocol',
    re: /^phản hồi chunk quá ngắn$/,
    text: () => 'The bootloader’s acknowledgement of a chunk was too short.',
    action: () => reflash,
  },
  {
    family: 'refused-chunk',
    re: /^Chunk (\d+) bad ACK: 0x([0-9a-f]{2})$/,
    text: (m) => `The bootloader refused chunk ${m[1]}: it answered 0x${m[2]} instead of 0x55.`,
    action: () => 'Flash again. If it keeps failing at the same chunk, the file may not suit this chip.',
  },
  {
    family: 'internal',
    re: /^luồng nạp lỗi: (.*)$/s,
    text: (m) => `The flash stopped unexpectedly inside the tool: ${m[1]}.`,
    action: () => 'Flash again; the controller may be waiting in its bootloader.',
  },
  {
    family: 'internal',
    re: /^Task panicked: (.*)$/s,
    text: (m) => `The reading stopped unexpectedly inside the tool: ${m[1]}.`,
    action: () => 'Try again.',
  },
  {
    family: 'busy',
    re: /^Another flash is already running$/,
    text: () => 'Another flash is already running, perhaps from another window.',
    action: () => 'Wait for it to end, then try again.',
  },
  {
    family: 'protocol',
    re: /^Invalid monitor response$/,
    text: () => 'The controller’s answer to the level request was not understood.',
    action: () => 'Check that the target is a controller in application mode.',
  },
  {
    family: 'not-connected',
    re: /^Device not opened$/,
    text: () => 'No device is connected.',
    action: () => 'Connect one first.',
  },
  {
    family: 'input',
    re: /^report type không hợp lệ: (.*)$/s,
    text: (m) => `“${m[1]}” is not a report type: use input, output or feature.`,
    action: () => 'Correct the report type.',
  },
  {
    family: 'input',
    re: /^payload (\d+) byte vượt quá (\d+)$/,
    text: (m) => `${n(m[1])} bytes are more than the ${n(m[2])} one report can carry.`,
    action: () => 'Send fewer bytes.',
  },
  {
    family: 'input',
    re: /^yêu cầu (\d+) byte vượt quá giới hạn (\d+) byte của một control transfer$/,
    text: (m) => `${n(m[1])} bytes are more than the ${n(m[2])} one USB control transfer can carry.`,
    action: () => 'Ask for or send fewer bytes.',
  },
  {
    family: 'unsupported',
    re: /^Command (\S+) not found$/,
    text: (m) => `This version of the tool has no command “${m[1]}”.`,
    action: () => 'Update Tonvale Suite.',
  },
  {
    family: 'internal',
    re: /^invalid args /,
    text: () => 'The page sent a request that the back end could not read.',
    action: () => 'Report it with the record.',
  },
];

/** The English reading of a back-end message; unknown texts come back as they are. */
export function explain(raw: string): Explained {
  for (const e of ENTRIES) {
    const m = e.re.exec(raw);
    if (m) return { family: e.family, text: e.text(m), action: e.action(m), raw, known: true };
  }
  const u = USB[raw];
  if (u)
    return {
      family: 'usb',
      text: u.text.charAt(0).toUpperCase() + u.text.slice(1) + '.',
      action: u.action,
      raw,
      known: true,
    };
  return { family: 'unknown', text: raw, action: '', raw, known: false };
}

const SKIPS: [RegExp, (m: RegExpExecArray) => string][] = [
  [/^tất cả \(4 cờ đều 0\)$/, () => 'Everything: the chip said it needs no region (all four flags 0)'],
  [/^FlashBoot \(allow_flashboot tắt\)$/, () => 'FlashBoot: the chip asked for it, but “Allow FlashBoot” was off'],
  [/^(\S+) \(cờ tắt\)$/, (m) => `${m[1]}: the chip did not ask for it`],
  [/^(\S+) \(không có dữ liệu\)$/, (m) => `${m[1]}: the file has no data for it`],
];

/** What a skip means in a dry run, which reads no answer from the chip: only the options decide. */
const DRY_RUN_SKIPS: [RegExp, (m: RegExpExecArray) => string][] = [
  [/^FlashBoot \(allow_flashboot tắt\)$/, () => 'FlashBoot: would be skipped, “Allow FlashBoot” is off'],
];

/** A skip reason of the flash report in English; unknown reasons as they are. */
export function skipText(raw: string, dryRun = false): string {
  for (const [re, f] of dryRun ? [...DRY_RUN_SKIPS, ...SKIPS] : SKIPS) {
    const m = re.exec(raw);
    if (m) return f(m);
  }
  return raw;
}

const WARNINGS: [RegExp, (m: RegExpExecArray) => string][] = [
  [/^không đọc được metadata trong payload Code$/, () => 'The Code block carries no metadata.'],
  [/^khối metadata không có magic C9BDBEB0$/, () => 'The code metadata lacks its marker C9BDBEB0.'],
  [/^flashboot_size = 0x([0-9A-F]{6}) không hợp lệ$/, (m) => `The FlashBoot size 0x${m[1]} is not valid.`],
  [/^khối metadata thứ hai không có magic$/, () => 'The second code header lacks its marker.'],
];

/** A warning about the file's code metadata in English; unknown warnings as they are. */
export function warningText(raw: string): string {
  for (const [re, f] of WARNINGS) {
    const m = re.exec(raw);
    if (m) return f(m);
  }
  return raw;
}
