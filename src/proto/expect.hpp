#pragma once
// A production line names the exact file it means to write (its size and
// CRC); a different file is refused before anything is sent to a device.
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "mva/mva.hpp"

namespace proto {

struct Expect {
  std::optional<std::uint64_t> size;
  std::optional<std::uint16_t> crc;  // the CRC-16 computed over the file, as in its trailer
};

// Fails (kind FileRefused) when the CRC stored in the file does not match its
// contents; the flash job refuses such a file before anything is sent.
tv::Status check_crc(const mva::Mva& file);

// Fails (kind FileRefused) when the file's size or computed CRC differs from
// what was expected; the text names both values of each.
tv::Status check_expected(const mva::Mva& file, const Expect& expect);

}  // namespace proto
