#pragma once
// The BASIC command body: what the chip is told about the file before it
// says which regions it wants. Pure: no I/O.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mva/mva.hpp"
#include "proto/frames.hpp"

namespace proto {

inline constexpr std::size_t kBasicBodyLen = 56;

// Body offsets; bytes 0-7 are left free for the command word of a frame.
inline constexpr std::size_t kBodyCodeSizeAt = 8;
inline constexpr std::size_t kBodyConstSizeAt = 12;
inline constexpr std::size_t kBodyConstAddrAt = 16;
inline constexpr std::size_t kBodyEncryptAt = 20;
inline constexpr std::size_t kBodyHdr2B8At = 24;
inline constexpr std::size_t kBodyFixedAt = 28;
inline constexpr std::size_t kBodyFlashbootSizeAt = 32;
inline constexpr std::size_t kBodyFastCodeCrcAt = 36;
inline constexpr std::size_t kBodyConfigSizeAt = 40;
inline constexpr std::size_t kBodyConfigAddrAt = 44;
inline constexpr std::size_t kBodyHdr2CcAt = 48;
// One byte each: the block kind (2, 4, 5) when the block is there, else 0.
inline constexpr std::size_t kBodyHasCodeAt = 52;
inline constexpr std::size_t kBodyHasConstAt = 53;
inline constexpr std::size_t kBodyHasConfigAt = 54;

// The encrypt byte for code that is not encrypted (or has no metadata).
inline constexpr std::uint8_t kBodyPlain = 0xFF;
// A fixed byte the chip expects at offset 28.
inline constexpr std::uint8_t kBodyFixed = 0x6E;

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

}  // namespace proto
