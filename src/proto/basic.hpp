#pragma once
// The BASIC command body and the frames derived from it. Pure: no I/O.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mva/mva.hpp"

namespace proto {

inline constexpr std::size_t kFrameLen = 256;
inline constexpr std::size_t kBasicBodyLen = 56;
inline constexpr std::uint64_t kChunkSize = 4096;
// Regions up to this size erase at 3 ms per chunk, larger ones at 8 ms.
inline constexpr std::uint64_t kEraseSlowAbove = 0x1F3000;

using Frame = std::array<std::uint8_t, kFrameLen>;

struct BasicBody {
  std::array<std::uint8_t, kBasicBodyLen> bytes{};
  std::uint32_t code_size = 0;
  std::uint32_t const_size = 0;
  std::uint32_t const_addr = 0;
  std::uint32_t config_size = 0;
  std::uint32_t config_addr = 0;
  bool has_code = false;
  bool has_const = false;
  bool has_config = false;
  std::vector<std::string> warnings;
};

// Never fails: missing metadata becomes a warning and zero fields.
BasicBody build_basic_body(const mva::Mva& m);

// The closing "upinfo" frame: body bytes with "upinfo\0\0" over 0-7 and "ok" over 8-9.
Frame build_finish_cmd(std::span<const std::uint8_t> body);

// The FlashBoot select frame: body bytes with "bootdat\0" over 0-7.
Frame build_bootdat_frame(std::span<const std::uint8_t> body);

// ceil(len / 4096).
std::uint64_t chunk_count(std::uint64_t len);

// Pause after a region select so the chip can erase it.
std::uint64_t erase_wait_ms(std::uint64_t size);

}  // namespace proto
