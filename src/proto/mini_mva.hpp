#pragma once
// The FlashBoot loader is written as a small MVA of its own, cut out of the
// full file: header, blocks before Code, Code shortened to the FlashBoot code.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mva/mva.hpp"

namespace proto {

struct MiniMva {
  std::vector<std::uint8_t> bytes;  // hdr_len + raw_len + 4
  std::uint64_t raw_len = 0;        // flashboot_size
  std::uint64_t hdr_len = 0;        // payload offset of the Code block
  std::uint16_t crc = 0;            // written into the trailer
  bool verified = true;
};

struct MiniMvaInfo {
  std::uint64_t total_len = 0;
  std::uint64_t raw_len = 0;
  std::uint64_t hdr_len = 0;
  std::uint16_t crc = 0;
  std::string head_hex;  // first 64 bytes
  std::string tail_hex;  // last 16 bytes
  bool verified = false;
};

// Pure; file must be the bytes m was parsed from.
tv::Result<MiniMva> build_mini_mva(const mva::Mva& m, std::span<const std::uint8_t> file);

MiniMvaInfo summarize(const MiniMva& mini);

}  // namespace proto
