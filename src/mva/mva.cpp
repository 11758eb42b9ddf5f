#include "mva/mva.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mva/crc.hpp"

namespace mva {

std::uint32_t u24le(std::span<const std::uint8_t> d, std::uint64_t pos) {
  return static_cast<std::uint32_t>(d[pos]) | static_cast<std::uint32_t>(d[pos + 1]) << 8 |
         static_cast<std::uint32_t>(d[pos + 2]) << 16;
}

std::uint32_t u32le(std::span<const std::uint8_t> d, std::uint64_t pos) {
  return u24le(d, pos) | static_cast<std::uint32_t>(d[pos + 3]) << 24;
}

const char* chip_name(std::uint16_t chip_key) {
  switch (chip_key) {
    case 0x1400:
      return "P20";
    case 0x1A00:
      return "P40";
    case 0x5500:
      return "U1X";
    case 0xB100:
      return "BP10_8M";
    case 0xB200:
      return "BP10_16M";
    case 0xB216:
      return "MT166";
    case 0xB2A8:
      return "AP1048P2";
    default:
      return "?";
  }
}

const char* block_name(std::uint8_t id) {
  switch (id) {
    case kVersion:
      return "Version";
    case kCode:
      return "Code+FlashBoot";
    case kFlashBootHdr:
      return "FlashBoot-HDR";
    case kConst:
      return "Const";
    case kConfig:
      return "Config";
    default:
      return "Unknown";
  }
}

const Block* first_block(const Mva& m, std::uint8_t id) {
  for (const Block& b : m.blocks)
    if (b.id == id) return &b;
  return nullptr;
}

namespace {

CodeMeta decode_code_meta(std::span<const std::uint8_t> d, const Block& code, const Block* konst) {
  const std::uint64_t p = code.payload_file_offset;
  const std::uint64_t n = code.payload_len;
  CodeMeta c;
  c.flashboot_size = u24le(d, p + 0xE0);
  c.flashboot_size_checksum = d[p + 0xE3];
  c.flashboot_size_checksum_ok =
      static_cast<std::uint8_t>(d[p + 0xE0] + d[p + 0xE1] + d[p + 0xE2]) == c.flashboot_size_checksum;
  c.flashboot_aligned = kFlashBootArea;
  c.code_size = n < kFlashBootArea ? 0 : static_cast<std::uint32_t>(n - kFlashBootArea);
  c.code_flash_addr = code.flash_addr + kFlashBootArea;
  c.all_code_crc = u24le(d, p + 0xCC);
  c.fast_code_crc = u24le(d, p + 0xBC);
  c.const_addr_in_code = u32le(d, p + 0xB0);
  c.config_addr_in_code = u32le(d, p + 0xD8);
  c.encrypt_flag = d[p + 0xFF];
  c.encrypted = c.encrypt_flag == 0x55;
  c.const_addr_ok = konst != nullptr && konst->flash_addr == c.const_addr_in_code;
  c.hdr_magic_ok = u32le(d, p + 0xC0) == kHeaderMagic;
  // 65,725 is one byte more than the word needs; kept as the devices' tools do.
  if (n >= 0x100BD) c.hdr2_b8 = u32le(d, p + 0x100B8);
  if (n >= 0x100D0) c.hdr2_cc = u32le(d, p + 0x100CC);
  c.hdr2_magic_ok = n >= 0x100C4 && u32le(d, p + 0x100C0) == kHeaderMagic;
  if (n >= 0x100D5) c.dual_bank_marker = d[p + 0x100D4];
  return c;
}

std::vector<FlashRegion> build_flash_map(const Mva& m, const Block& code, const CodeMeta& c) {
  std::vector<FlashRegion> map;
  map.push_back({"FlashBoot", code.flash_addr, code.flash_addr + kFlashBootArea, kFlashBootArea});
  map.push_back({"Code", c.code_flash_addr, c.code_flash_addr + c.code_size, c.code_size});
  for (const Block& b : m.blocks) {
    if (b.id != kConst && b.id != kConfig) continue;
    auto size = static_cast<std::uint32_t>(b.payload_len);
    map.push_back({b.name, b.flash_addr, b.flash_addr + size, size});
  }
  std::stable_sort(map.begin(), map.end(),
                   [](const FlashRegion& a, const FlashRegion& b) { return a.flash_start < b.flash_start; });
  return map;
}

}  // namespace

tv::Result<Mva> parse(std::span<const std::uint8_t> d) {
  const std::uint64_t len = d.size();
  if (len <= 8) return tv::err(tv::ErrorKind::FileRefused, fmt::format("File too small: {} bytes", len));
  if (d[0] != 0x4D || d[1] != 0x56)
    return tv::err(tv::ErrorKind::FileRefused, fmt::format("Invalid MVA magic: {:02X} {:02X}", d[0], d[1]));
  const std::uint8_t count = d[4];
  if (count == 0 || count > 16)
    return tv::err(tv::ErrorKind::FileRefused, fmt::format("Invalid block_count: {}", count));

  Mva m;
  m.chip_type = d[2];
  m.chip_variant = d[3];
  m.chip_key = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  m.chip_name = chip_name(m.chip_key);
  m.block_count = count;
  m.total_size = len;
  m.crc_computed = crc16_xmodem(d.first(len - 4));
  m.crc_stored = static_cast<std::uint16_t>(d[len - 4] | d[len - 3] << 8);
#ifdef TONVALE_FUZZ_SKIP_CRC
  m.crc_ok = true;
#else
  m.crc_ok = m.crc_computed == m.crc_stored;
#endif

  m.blocks.reserve(count);
  std::uint64_t off = 5;
  for (unsigned i = 0; i < count; ++i) {
    if (off + 5 > len)
      return tv::err(tv::ErrorKind::FileRefused, fmt::format("Unexpected EOF at block header offset 0x{:x}", off));
    Block b;
    b.id = d[off];
    b.name = block_name(b.id);
    b.file_offset = off;
    b.len_in_file = u32le(d, off + 1);
    const std::uint64_t end = off + 5 + b.len_in_file;
    if (end > len)
      return tv::err(
          tv::ErrorKind::FileRefused,
          fmt::format("Block 0x{:02x} at 0x{:x}: data_end 0x{:x} exceeds file size 0x{:x}", b.id, off, end, len));
    b.has_flash_addr = b.id == kCode || b.id == kConst || b.id == kConfig;
    if (b.has_flash_addr && b.len_in_file >= 4) {
      b.flash_addr = u32le(d, off + 5);
      b.payload_file_offset = off + 9;
      b.payload_len = b.len_in_file - 4u;
    } else {
      b.payload_file_offset = off + 5;
      b.payload_len = b.len_in_file;
    }
    m.blocks.push_back(std::move(b));
    off = end;
  }

  const Block* code = first_block(m, kCode);
  if (code != nullptr && code->payload_len >= 256) {
    m.code_meta = decode_code_meta(d, *code, first_block(m, kConst));
    m.flash_map = build_flash_map(m, *code, *m.code_meta);
  }
  m.bytes_after_last_block = static_cast<std::int64_t>(len) - static_cast<std::int64_t>(off) - 4;
  return m;
}

}  // namespace mva
