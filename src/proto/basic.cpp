#include "proto/basic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace proto {
namespace {

void put32(std::span<std::uint8_t> out, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Frame frame_from_body(std::span<const std::uint8_t> body, const char (&word)[9]) {
  Frame f{};
  std::copy_n(body.begin(), std::min(body.size(), f.size()), f.begin());
  std::memcpy(f.data(), word, 8);
  return f;
}

}  // namespace

BasicBody build_basic_body(const mva::Mva& m) {
  const mva::Block* code = mva::first_block(m, mva::kCode);
  const mva::Block* konst = mva::first_block(m, mva::kConst);
  const mva::Block* config = mva::first_block(m, mva::kConfig);
  const mva::CodeMeta* meta = m.code_meta ? &*m.code_meta : nullptr;

  BasicBody b;
  b.has_code = code != nullptr;
  b.has_const = konst != nullptr;
  b.has_config = config != nullptr;
  if (code != nullptr) {
    auto low = static_cast<std::uint32_t>(code->payload_len);
    b.code_size = low < mva::kFlashBootArea ? 0 : low - mva::kFlashBootArea;
  }
  if (konst != nullptr) {
    b.const_size = static_cast<std::uint32_t>(konst->payload_len);
    b.const_addr = konst->flash_addr;
  }
  if (config != nullptr) {
    b.config_size = static_cast<std::uint32_t>(config->payload_len);
    b.config_addr = config->flash_addr;
  }

  auto& out = b.bytes;
  put32(out, 8, b.code_size);
  put32(out, 12, b.const_size);
  put32(out, 16, b.const_addr);
  out[20] = meta != nullptr && meta->encrypted ? 0x55 : 0xFF;
  put32(out, 24, meta != nullptr ? meta->hdr2_b8 : 0);
  out[28] = 0x6E;
  put32(out, 32, meta != nullptr ? meta->flashboot_size : 0);
  put32(out, 36, meta != nullptr ? meta->fast_code_crc : 0);
  put32(out, 40, b.config_size);
  put32(out, 44, b.config_addr);
  put32(out, 48, meta != nullptr ? meta->hdr2_cc : 0);
  out[52] = code != nullptr && code->payload_len >= 0x100 ? 2 : 0;
  out[53] = konst != nullptr ? 4 : 0;
  out[54] = config != nullptr ? 5 : 0;

  if (meta == nullptr) {
    b.warnings.emplace_back("không đọc được metadata trong payload Code");
  } else {
    if (!meta->hdr_magic_ok) b.warnings.emplace_back("khối metadata không có magic C9BDBEB0");
    if (meta->flashboot_size == 0xFFFFFF)
      b.warnings.push_back(fmt::format("flashboot_size = 0x{:06X} không hợp lệ", meta->flashboot_size));
    if (!meta->hdr2_magic_ok) b.warnings.emplace_back("khối metadata thứ hai không có magic");
  }
  return b;
}

Frame build_finish_cmd(std::span<const std::uint8_t> body) {
  Frame f = frame_from_body(body, "upinfo\0\0");
  f[8] = 'o';
  f[9] = 'k';
  return f;
}

Frame build_bootdat_frame(std::span<const std::uint8_t> body) {
  return frame_from_body(body, "bootdat\0");
}

std::uint64_t chunk_count(std::uint64_t len) {
  return len / kChunkSize + (len % kChunkSize != 0 ? 1 : 0);
}

std::uint64_t erase_wait_ms(std::uint64_t size) {
  return chunk_count(size) * (size <= kEraseSlowAbove ? 3 : 8);
}

}  // namespace proto
