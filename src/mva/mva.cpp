/*
 * Turns the bytes of an MVA file into a model of offsets, values and flags. parse checks the
 * header, computes the CRC and walks the blocks in file order, refusing the file as soon as a
 * bound fails. When the walk is done, the first Code block, if long enough, is decoded into
 * CodeMeta, and the flash map is built from that and the Const and Config blocks. Mismatched
 * checksums, magics or addresses do not stop the parse; they show up as flags.
 */
#include "mva/mva.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "common/messages.hpp"
#include "mva/crc.hpp"

namespace mva {

std::uint32_t u24le(std::span<const std::uint8_t> d, std::uint64_t pos) {
  return tv::le24(d, pos);
}

std::uint32_t u32le(std::span<const std::uint8_t> d, std::uint64_t pos) {
  return tv::le32(d, pos);
}

// The key is the chip type in the high byte and the variant in the low one: type 0xB2 with variant
// 0x16 gives 0xB216, "MT166". Both must match, so an unlisted variant of a listed type gives "?".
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

// A field of `width` bytes at payload offset `at` lies inside a payload of n bytes.
constexpr bool holds(std::uint64_t n, std::size_t at, std::size_t width) {
  return n >= at + width;
}

// Needs a payload of at least kCodeMetaMinPayload bytes: the last byte read from the first header
// is at 0xFF, so those reads need no check. Second-header fields lie past 0x10000 and each goes
// through holds first.
CodeMeta decode_code_meta(std::span<const std::uint8_t> d, const Block& code, const Block* konst) {
  const std::uint64_t p = code.payload_file_offset;
  const std::uint64_t n = code.payload_len;
  CodeMeta c;
  c.flashboot_size = u24le(d, p + kHdrFlashbootSizeAt);
  c.flashboot_size_checksum = d[p + kHdrFlashbootSumAt];
  const std::uint64_t size_at = p + kHdrFlashbootSizeAt;
  // The sum is cut to 8 bits before comparing: size bytes 0x00, 0x80 and 0x90 add up to 0x110, so
  // the stored checksum must be 0x10.
  c.flashboot_size_checksum_ok =
      static_cast<std::uint8_t>(d[size_at] + d[size_at + 1] + d[size_at + 2]) == c.flashboot_size_checksum;
  c.flashboot_aligned = kFlashBootArea;
  // A payload of 0x18000 bytes leaves 0x8000 of code. The test keeps the unsigned subtraction from
  // wrapping when the payload is shorter than the FlashBoot area.
  c.code_size = n < kFlashBootArea ? 0 : static_cast<std::uint32_t>(n - kFlashBootArea);
  c.code_flash_addr = code.flash_addr + kFlashBootArea;
  c.all_code_crc = u24le(d, p + kHdrAllCodeCrcAt);
  c.fast_code_crc = u24le(d, p + kHdrFastCodeCrcAt);
  c.const_addr_in_code = u32le(d, p + kHdrConstAddrAt);
  c.config_addr_in_code = u32le(d, p + kHdrConfigAddrAt);
  c.encrypt_flag = d[p + kHdrEncryptFlagAt];
  c.encrypted = c.encrypt_flag == kEncryptedFlag;
  // Without a Const block this is false, whatever address the header holds.
  c.const_addr_ok = konst != nullptr && konst->flash_addr == c.const_addr_in_code;
  c.hdr_magic_ok = u32le(d, p + kHdrMagicAt) == kHeaderMagic;
  // 65,725 is one byte more than the word needs; kept as the devices' tools do.
  if (holds(n, kHdr2B8At, 5)) c.hdr2_b8 = u32le(d, p + kHdr2B8At);
  if (holds(n, kHdr2CcAt, 4)) c.hdr2_cc = u32le(d, p + kHdr2CcAt);
  c.hdr2_magic_ok = holds(n, kHdr2MagicAt, 4) && u32le(d, p + kHdr2MagicAt) == kHeaderMagic;
  // Stays empty when the payload ends too early, so a missing marker differs from a stored 0;
  // hdr2_b8 and hdr2_cc just remain 0 in that case.
  if (holds(n, kHdr2DualBankAt, 1)) c.dual_bank_marker = d[p + kHdr2DualBankAt];
  return c;
}

std::vector<FlashRegion> build_flash_map(const Mva& m, const Block& code, const CodeMeta& c) {
  std::vector<FlashRegion> map;
  // Listed at the full area size even when the payload is shorter; the Code region then has size
  // 0.
  map.push_back({"FlashBoot", code.flash_addr, code.flash_addr + kFlashBootArea, kFlashBootArea});
  map.push_back({"Code", c.code_flash_addr, c.code_flash_addr + c.code_size, c.code_size});
  for (const Block& b : m.blocks) {
    if (b.id != kConst && b.id != kConfig) continue;
    auto size = static_cast<std::uint32_t>(b.payload_len);
    map.push_back({b.name, b.flash_addr, b.flash_addr + size, size});
  }
  // Stable, so regions with the same start keep the order in which they were added.
  std::stable_sort(map.begin(), map.end(),
                   [](const FlashRegion& a, const FlashRegion& b) { return a.flash_start < b.flash_start; });
  return map;
}

}  // namespace

tv::Result<Mva> parse(std::span<const std::uint8_t> d) {
  const std::uint64_t len = d.size();
  // At least 9 bytes remain after this, which covers the fixed header reads and the len - 4 below.
  if (len <= kMaxRejectedLen) return tv::err(tv::ErrorKind::FileRefused, tv::msg::file_too_small(len));
  if (d[0] != kMagic0 || d[1] != kMagic1)
    return tv::err(tv::ErrorKind::FileRefused, tv::msg::invalid_magic(d[0], d[1]));
  const std::uint8_t count = d[kBlockCountAt];
  if (count == 0 || count > kMaxBlocks) return tv::err(tv::ErrorKind::FileRefused, tv::msg::invalid_block_count(count));

  Mva m;
  m.chip_type = d[kChipTypeAt];
  m.chip_variant = d[kChipVariantAt];
  m.chip_key = static_cast<std::uint16_t>(m.chip_type << 8 | m.chip_variant);
  m.chip_name = chip_name(m.chip_key);
  m.block_count = count;
  m.total_size = len;
  // Covers everything before the four trailer bytes, header included.
  m.crc_computed = crc16_xmodem(d.first(len - kTrailerLen));
  m.crc_stored = tv::le16(d, len - kTrailerLen);
#ifdef TONVALE_FUZZ_SKIP_CRC
  // Only the flag is forced; the computed and stored values can still differ.
  m.crc_ok = true;
#else
  m.crc_ok = m.crc_computed == m.crc_stored;
#endif

  m.blocks.reserve(count);
  std::uint64_t off = kFirstBlockAt;
  for (unsigned i = 0; i < count; ++i) {
    if (off + kBlockHeaderLen > len) return tv::err(tv::ErrorKind::FileRefused, tv::msg::eof_at_block_header(off));
    Block b;
    b.id = d[off + kBlockIdAt];
    b.name = block_name(b.id);
    b.file_offset = off;
    b.len_in_file = u32le(d, off + kBlockLenAt);
    const std::uint64_t data_at = off + kBlockHeaderLen;
    // The sum is 64-bit, so even a length of 0xFFFFFFFF cannot wrap past the check that follows.
    const std::uint64_t end = data_at + b.len_in_file;
    if (end > len) return tv::err(tv::ErrorKind::FileRefused, tv::msg::block_past_end(b.id, off, end, len));
    b.has_flash_addr = b.id == kCode || b.id == kConst || b.id == kConfig;
    // An addressed kind with fewer than four data bytes keeps address 0 and has all its data as
    // payload. Unknown kinds also land in the else branch and stay in the model.
    if (b.has_flash_addr && b.len_in_file >= kFlashAddrLen) {
      b.flash_addr = u32le(d, data_at);
      b.payload_file_offset = data_at + kFlashAddrLen;
      b.payload_len = b.len_in_file - kFlashAddrLen;
    } else {
      b.payload_file_offset = data_at;
      b.payload_len = b.len_in_file;
    }
    m.blocks.push_back(std::move(b));
    off = end;
  }

  // Points into m.blocks, so it must be taken after the loop, when the vector no longer grows.
  const Block* code = first_block(m, kCode);
  if (code != nullptr && code->payload_len >= kCodeMetaMinPayload) {
    m.code_meta = decode_code_meta(d, *code, first_block(m, kConst));
    m.flash_map = build_flash_map(m, *code, *m.code_meta);
  }
  // Signed because blocks are bounded by the file's end, not the trailer's start: in a 100-byte
  // file, a last block ending at 96 gives 0 and one ending at 100 gives -4.
  m.bytes_after_last_block =
      static_cast<std::int64_t>(len) - static_cast<std::int64_t>(off) - static_cast<std::int64_t>(kTrailerLen);
  return m;
}

}  // namespace mva
