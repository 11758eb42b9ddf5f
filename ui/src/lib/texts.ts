// Texts of the shared helpers: how a unit is spelt, field parsing, the console's hold on a device.
import { defineTexts } from './i18n';

export const LIB_TEXTS = defineTexts(
  'lib',
  {
    unnamedDevice: 'Unnamed device',
    bootName: 'Controller in its bootloader',
    bareBootTitle: 'A controller waiting in its bootloader',
    bareBootHint: 'probably an interrupted flash',
    place: (bus: number, address: number) => `bus ${bus} addr ${address}`,
    inBootloader: 'in its bootloader',
    notHex: (raw: string) => `“${raw}” is not hexadecimal`,
    oddDigits: (raw: string) => `“${raw}” has an odd number of digits`,
    tooManyBytes: (n: number, max: number) => `${n} bytes is more than the limit of ${max}`,
    enterNumber: 'enter a number',
    notHexNumber: (t: string) => `“${t}” is not a hexadecimal number`,
    notWholeNumber: (t: string) => `“${t}” is not a whole number`,
    atMost: (max: string) => `must be at most ${max}`,
    disconnectFirst: 'Disconnect the Connection console first',
    heldHere: 'This window’s Connection console holds the device open, which keeps every other use of it out.',
    heldFlash: (unit: string) =>
      `Disconnect the Connection console first: it holds ${unit} open, and the flash needs the device to itself.`,
    disconnectConsole: 'Disconnect the console',
  },
  {
    unnamedDevice: 'Thiết bị không tên',
    bootName: 'Bộ điều khiển đang ở bootloader',
    bareBootTitle: 'Một bộ điều khiển đang chờ trong bootloader',
    bareBootHint: 'có lẽ do một lần nạp bị gián đoạn',
    place: (bus: number, address: number) => `bus ${bus} địa chỉ ${address}`,
    inBootloader: 'đang ở bootloader',
    notHex: (raw: string) => `“${raw}” không phải số thập lục phân`,
    oddDigits: (raw: string) => `“${raw}” có số chữ số lẻ`,
    tooManyBytes: (n: number, max: number) => `${n} byte vượt quá giới hạn ${max}`,
    enterNumber: 'hãy nhập một số',
    notHexNumber: (t: string) => `“${t}” không phải số thập lục phân`,
    notWholeNumber: (t: string) => `“${t}” không phải số nguyên`,
    atMost: (max: string) => `không được lớn hơn ${max}`,
    disconnectFirst: 'Hãy ngắt kết nối bảng Kết nối trước',
    heldHere: 'Bảng Kết nối của chính cửa sổ này đang giữ thiết bị mở, nên mọi thao tác khác với thiết bị đều bị chặn.',
    heldFlash: (unit: string) =>
      `Hãy ngắt kết nối bảng Kết nối trước: bảng đó đang giữ ${unit} mở, mà việc nạp cần dùng thiết bị một mình.`,
    disconnectConsole: 'Ngắt kết nối bảng Kết nối',
  },
);
