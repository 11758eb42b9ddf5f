#include "proto/mini_mva.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "mva/crc.hpp"
#include "proto/hex.hpp"

namespace proto {

tv::Result<MiniMva> build_mini_mva(const mva::Mva& m, std::span<const std::uint8_t> file) {
  const mva::Block* code = mva::first_block(m, mva::kCode);
  if (!m.code_meta || code == nullptr)
    return tv::err(tv::ErrorKind::FileRefused, "Missing code metadata for FlashBoot");

  const std::uint64_t p = code->payload_file_offset;
  const std::uint64_t raw_len = m.code_meta->flashboot_size;
  const std::uint64_t need = p + raw_len;
  if (need > file.size())
    return tv::err(tv::ErrorKind::FileRefused,
                   fmt::format("FlashBoot data out of bounds: need {} but MVA is {} bytes", need, file.size()));

  MiniMva mini;
  mini.raw_len = raw_len;
  mini.hdr_len = p;
  auto& out = mini.bytes;
  out.reserve(need + 4);
  out.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(need));
  out[4] = 3;
  const auto code_len = static_cast<std::uint32_t>(raw_len + 4);
  for (int i = 0; i < 4; ++i) out[code->file_offset + 1 + i] = static_cast<std::uint8_t>(code_len >> (8 * i));
  // all_code_crc takes the fast CRC's word; the word at 0xD0 takes the one at 0xA4.
  if (p + 0xD0 <= need) std::memcpy(&out[p + 0xCC], &out[p + 0xBC], 4);
  if (p + 0xD4 <= need) std::memcpy(&out[p + 0xD0], &out[p + 0xA4], 4);
  mini.crc = mva::crc16_xmodem(out);
  out.push_back(static_cast<std::uint8_t>(mini.crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(mini.crc >> 8));
  out.push_back(0);
  out.push_back(0);
  mini.verified = true;
  return mini;
}

MiniMvaInfo summarize(const MiniMva& mini) {
  std::span<const std::uint8_t> b = mini.bytes;
  MiniMvaInfo info;
  info.total_len = b.size();
  info.raw_len = mini.raw_len;
  info.hdr_len = mini.hdr_len;
  info.crc = mini.crc;
  info.head_hex = hex(b.first(std::min<std::size_t>(64, b.size())));
  info.tail_hex = hex(b.last(std::min<std::size_t>(16, b.size())));
  info.verified = mini.verified;
  return info;
}

}  // namespace proto
