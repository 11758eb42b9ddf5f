#include "proto/mini_mva.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "common/messages.hpp"
#include "mva/crc.hpp"
#include "proto/hex.hpp"

namespace proto {

namespace {

// The block count a mini-MVA always declares, whatever precedes its Code block.
constexpr std::uint8_t kMiniBlockCount = 3;

// Copies the header word at `from` over the one at `to` (payload offsets from
// p) when the target lies wholly inside the copied bytes.
void patch_word(std::vector<std::uint8_t>& out, std::uint64_t p, std::uint64_t need, std::size_t to, std::size_t from) {
  if (p + to + 4 <= need) std::memcpy(&out[p + to], &out[p + from], 4);
}

}  // namespace

tv::Result<MiniMva> build_mini_mva(const mva::Mva& m, std::span<const std::uint8_t> file) {
  const mva::Block* code = mva::first_block(m, mva::kCode);
  if (!m.code_meta || code == nullptr)
    return tv::err(tv::ErrorKind::FileRefused, std::string(tv::msg::kNoFlashBootMeta));

  const std::uint64_t p = code->payload_file_offset;
  const std::uint64_t raw_len = m.code_meta->flashboot_size;
  const std::uint64_t need = p + raw_len;
  if (need > file.size())
    return tv::err(tv::ErrorKind::FileRefused, tv::msg::flashboot_out_of_bounds(need, file.size()));

  MiniMva mini;
  mini.raw_len = raw_len;
  mini.hdr_len = p;
  auto& out = mini.bytes;
  out.reserve(need + mva::kTrailerLen);
  out.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(need));
  out[mva::kBlockCountAt] = kMiniBlockCount;
  tv::put_le32(out, code->file_offset + mva::kBlockLenAt, static_cast<std::uint32_t>(raw_len + mva::kFlashAddrLen));
  // all_code_crc takes the fast CRC's word; the word at 0xD0 takes the one at 0xA4.
  patch_word(out, p, need, mva::kHdrAllCodeCrcAt, mva::kHdrFastCodeCrcAt);
  patch_word(out, p, need, mva::kHdrD0At, mva::kHdrA4At);
  mini.crc = mva::crc16_xmodem(out);
  out.resize(need + mva::kTrailerLen, 0);
  tv::put_le16(out, need, mini.crc);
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
