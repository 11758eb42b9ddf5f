#pragma once
// The texts the page and the CLI recognise, each written once, byte for byte as
// they have always read: the page matches them by pattern (ui/src/lib/messages.ts),
// so a changed letter, space or dash silently turns an explained message into a
// raw one. Parameterised texts are functions so that call sites stay type-checked.
// Header-only: every module that emits these links fmt.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv::msg {

// --- mva: the file parser's refusals -----------------------------------------

inline std::string file_too_small(std::uint64_t len) {
  return fmt::format("File too small: {} bytes", len);
}
inline std::string invalid_magic(std::uint8_t b0, std::uint8_t b1) {
  return fmt::format("Invalid MVA magic: {:02X} {:02X}", b0, b1);
}
inline std::string invalid_block_count(unsigned count) {
  return fmt::format("Invalid block_count: {}", count);
}
inline std::string eof_at_block_header(std::uint64_t offset) {
  return fmt::format("Unexpected EOF at block header offset 0x{:x}", offset);
}
inline std::string block_past_end(std::uint8_t id, std::uint64_t offset, std::uint64_t data_end,
                                  std::uint64_t file_size) {
  return fmt::format("Block 0x{:02x} at 0x{:x}: data_end 0x{:x} exceeds file size 0x{:x}", id, offset, data_end,
                     file_size);
}

// --- usb: finding and opening one device -------------------------------------

inline std::string device_not_at(unsigned bus, unsigned address) {
  return fmt::format("không tìm thấy thiết bị tại bus {} address {}", bus, address);
}
inline constexpr std::string_view kDescriptorUnreadable = "không đọc được descriptor";
// Stands for a device without a product string in wrong_device_kind.
inline constexpr std::string_view kNoName = "(không tên)";
// `needed` is the target kind's name: "Sdk" or "Boot".
inline std::string wrong_device_kind(std::string_view product, std::uint16_t vendor_id, std::uint16_t product_id,
                                     std::string_view needed) {
  return fmt::format("sai loại thiết bị: {} {:04X}:{:04X} (cần {}). SDK = 8888:*, Boot = 0000:2244.",
                     product.empty() ? kNoName : product, vendor_id, product_id, needed);
}
// `usb_error` is the library's text for the code (usb::error_text).
inline std::string device_open_failed(std::string_view usb_error) {
  return fmt::format("mở thiết bị lỗi: {}", usb_error);
}
inline std::string control_too_long(std::uint64_t n, std::uint64_t max) {
  return fmt::format("yêu cầu {} byte vượt quá giới hạn {} byte của một control transfer", n, max);
}

// --- proto: the flash job's errors, checks and log lines ---------------------

inline constexpr std::string_view kUploadCancelled = "Upload cancelled";
inline std::string crc_mismatch(std::uint16_t computed, std::uint16_t stored) {
  return fmt::format("CRC file MVA sai: tính 0x{:04X}, trong file 0x{:04X}", computed, stored);
}
// Names only the members that were confirmed; at least one of them is.
inline std::string file_changed(std::optional<std::uint64_t> size, std::optional<std::uint16_t> crc,
                                std::uint64_t found_size, std::uint16_t found_crc) {
  std::string wanted;
  if (size) wanted = fmt::format("{} bytes", *size);
  if (size && crc) wanted += " with ";
  if (crc) wanted += fmt::format("CRC 0x{:04X}", *crc);
  return fmt::format("file changed since inspection: expected {}, found {} bytes with CRC 0x{:04X}", wanted, found_size,
                     found_crc);
}
inline constexpr std::string_view kNoFlashBootMeta = "Missing code metadata for FlashBoot";
inline std::string flashboot_out_of_bounds(std::uint64_t need, std::uint64_t file_size) {
  return fmt::format("FlashBoot data out of bounds: need {} but MVA is {} bytes", need, file_size);
}
inline std::string basic_reply_short(std::uint64_t got, std::uint64_t min) {
  return fmt::format("phản hồi cxxx chỉ {} byte, cần >= {}", got, min);
}
inline constexpr std::string_view kChunkReplyShort = "phản hồi chunk quá ngắn";
inline std::string chunk_bad_ack(std::uint64_t index, std::uint8_t ack) {
  return fmt::format("Chunk {} bad ACK: 0x{:02x}", index, ack);
}

// The confirmed chip is not the file's (`expected` as the user wrote it).
inline std::string chip_mismatch(std::string_view expected, std::string_view found) {
  return fmt::format("the file is for chip {}, not {}", found, expected);
}

// The pinned SHA-256 (lower-case hex) is not the file's.
inline std::string sha256_mismatch(std::string_view expected, std::string_view found) {
  return fmt::format("the file's SHA-256 is {}, not the pinned {}", found, expected);
}

// Protocol log lines; the CLI shows the lines with these prefixes only with -v.
inline constexpr std::string_view kFrameLinePrefix = "-> ";
inline constexpr std::string_view kBasicBodyPrefix = "thân BASIC";
inline std::string frame_line(std::string_view command_word, std::string_view head_hex) {
  return fmt::format("{}{:<8} [{}...]", kFrameLinePrefix, command_word, head_hex);
}
inline std::string basic_body_line(std::string_view body_hex) {
  return fmt::format("{} 56 byte: {}", kBasicBodyPrefix, body_hex);
}

// Why a region was not written (the flash report's "skipped").
inline constexpr std::string_view kSkipAllFlagsZero = "tất cả (4 cờ đều 0)";
inline constexpr std::string_view kSkipFlashBootNotAllowed = "FlashBoot (allow_flashboot tắt)";
inline std::string skip_flag_off(std::string_view region) {
  return fmt::format("{} (cờ tắt)", region);
}
inline std::string skip_no_data(std::string_view region) {
  return fmt::format("{} (không có dữ liệu)", region);
}

// Warnings about the file's code metadata, carried with the BASIC body.
inline constexpr std::string_view kNoCodeMeta = "không đọc được metadata trong payload Code";
inline constexpr std::string_view kNoMetaMagic = "khối metadata không có magic C9BDBEB0";
inline std::string invalid_flashboot_size(std::uint32_t size) {
  return fmt::format("flashboot_size = 0x{:06X} không hợp lệ", size);
}
inline constexpr std::string_view kNoMeta2Magic = "khối metadata thứ hai không có magic";
// An inspection warning beside those: the chip code is not in the chip table (its name shows as "?").
inline std::string unknown_chip(std::uint16_t chip_key) {
  return fmt::format("mã chip 0x{:04X} không có trong bảng chip", chip_key);
}

// --- lib_desktop: files, download, reset and wait, devices, commands ---------

// `reason` is the system's text for the errno.
inline std::string file_unreadable(std::string_view path, std::string_view reason) {
  return fmt::format("Không đọc được file {}: {}", path, reason);
}
// The reasons a file is refused before a byte of it is read.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline std::string larger_than(std::uint64_t cap_bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (cap_bytes % kMiB == 0) return fmt::format("larger than {} MiB", cap_bytes / kMiB);
  return fmt::format("larger than {} bytes", cap_bytes);
}

inline std::string download_failed(std::string_view detail) {
  return fmt::format("HTTP download fail: {}", detail);
}
inline std::string http_status(long status) {
  return fmt::format("HTTP {} khi tải firmware từ cloud", status);
}
inline std::string body_read_failed(std::string_view detail) {
  return fmt::format("đọc body fail: {}", detail);
}
inline std::string download_too_short(std::uint64_t n) {
  return fmt::format("firmware tải về quá ngắn ({} byte) — có thể không phải file MVA", n);
}
inline constexpr std::string_view kDownloadCancelled = "Download cancelled";
inline constexpr std::string_view kAnotherDownloadRunning = "Another download is already running";

// Reset into the bootloader and the wait for it (single flash and fleet).
inline constexpr std::string_view kResetAck = "ACK 0x55 — chờ Unnamed Device 0000:2244…";
inline constexpr std::string_view kResetNoAck = "Không thấy ACK — vẫn chờ 0000:2244…";
inline constexpr std::string_view kNoBootloader = "Timeout: không thấy bootloader 0000:2244 sau khi reset.";
// A flash that did not end with the unit running its application: the chip
// asked for nothing, the finish frame never went out, or the unit did not return.
inline constexpr std::string_view kNotRunning = "the unit did not come back to its application";

// The page's own connected device and raw reports.
inline std::string open_device_failed(std::string_view usb_error) {
  return fmt::format("Failed to open device: {}", usb_error);
}
inline constexpr std::string_view kDeviceNotOpened = "Device not opened";
// A flash or a restart aimed at the device the window's own connection holds.
inline std::string console_holds_device(unsigned bus, unsigned address) {
  return fmt::format("Disconnect the Connection console first: it holds the device at bus {} address {}", bus, address);
}
inline std::string invalid_report_type(std::string_view kind) {
  return fmt::format("report type không hợp lệ: {}", kind);
}
inline std::string payload_too_long(std::uint64_t n, std::uint64_t max) {
  return fmt::format("payload {} byte vượt quá {}", n, max);
}
inline constexpr std::string_view kInvalidMonitorResponse = "Invalid monitor response";
inline constexpr std::string_view kAnotherFlashRunning = "Another flash is already running";
// A unit is flashed by one owner at a time: the Flash panel's job or the station.
inline constexpr std::string_view kStationRunning = "A station run is already going on";
inline std::string station_holds(std::string_view port) {
  return fmt::format("The station is flashing the unit on port {}", port);
}
inline std::string flash_holds(std::string_view port) {
  return fmt::format("The Flash panel is flashing the unit on port {}", port);
}
// The station's production log.
inline constexpr std::string_view kLogNotPicked = "The production log must be a file picked in the save dialog";
inline constexpr std::string_view kLogIsFirmware = "The production log cannot be the firmware file";
inline std::string log_write_failed(std::string_view why) {
  return fmt::format("The production log could not be written: {}", why);
}

// The command layer: unknown commands, unreadable arguments, a body that threw.
inline std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}
inline std::string invalid_arg(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}
inline std::string invalid_args(std::string_view command, std::string_view detail) {
  return fmt::format("invalid args for command `{}`: {}", command, detail);
}
inline std::string task_panicked(std::string_view why) {
  return fmt::format("Task panicked: {}", why);
}
inline std::string flash_thread_failed(std::string_view why) {
  return fmt::format("luồng nạp lỗi: {}", why);
}

}  // namespace tv::msg
