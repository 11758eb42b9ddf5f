/*
 * Builds the 256-byte command frames and reads the upload flags out of a BASIC reply. Frames that
 * carry a body copy it in first and lay the command word over bytes 0-7 afterwards, so the reverse
 * order would lose the word.
 */
#include "proto/frames.hpp"

#include <algorithm>

#include "common/bytes.hpp"

namespace proto {

namespace {

// Indexed by the numeric value of CmdKind, so the order must follow the enum, and no word may be
// longer than kWordLen.
constexpr std::array<std::string_view, 6> kWords = {"cxxx", "bootdat", "codedata", "constdat", "cnfgdat", "upinfo"};

// The body (at most one frame of it) under the kind's command word.
Frame frame_from_body(CmdKind kind, std::span<const std::uint8_t> body) {
  Frame f{};
  std::copy_n(body.begin(), std::min(body.size(), f.size()), f.begin());
  const Frame word = command_frame(kind);
  std::copy_n(word.begin(), kWordLen, f.begin());
  return f;
}

}  // namespace

std::string_view command_word(CmdKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kWords.size() ? kWords[i] : std::string_view();
}

Frame command_frame(CmdKind kind) {
  Frame f{};
  const auto word = command_word(kind);
  std::copy(word.begin(), word.end(), f.begin());
  return f;
}

Frame select_frame(CmdKind kind, std::uint32_t size, std::uint32_t address) {
  Frame f = command_frame(kind);
  if (kind == CmdKind::Constdat || kind == CmdKind::Cnfgdat) {
    tv::put_le32(f, kSelectSizeAt, size);
    tv::put_le32(f, kSelectAddrAt, address);
  }
  return f;
}

Frame basic_frame(std::span<const std::uint8_t> body) {
  return frame_from_body(CmdKind::Basic, body);
}

Frame build_bootdat_frame(std::span<const std::uint8_t> body) {
  return frame_from_body(CmdKind::Bootdat, body);
}

Frame build_finish_cmd(std::span<const std::uint8_t> body) {
  Frame f = frame_from_body(CmdKind::Upinfo, body);
  // Overwrites only bytes 8-9; bytes 10-11 still hold the upper half of code_size.
  f[kFinishOkAt] = 'o';
  f[kFinishOkAt + 1] = 'k';
  return f;
}

// A reply byte that is neither 0 nor 0x55 leaves its flag false but raw non-zero, so
// nothing_wanted does not end the job.
Flags decode_flags(std::span<const std::uint8_t> reply) {
  Flags f;
  f.code = reply[kFlagsAt] == kAckByte;
  f.konst = reply[kFlagsAt + 1] == kAckByte;
  f.config = reply[kFlagsAt + 2] == kAckByte;
  f.flashboot = reply[kFlagsAt + 3] == kAckByte;
  f.raw = tv::le32(reply, kFlagsAt);
  return f;
}

}  // namespace proto
