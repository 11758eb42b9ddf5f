#pragma once
// What the technician or the production line confirmed about a file (its size
// and computed CRC, as the inspection showed them), checked against the file a
// flash actually read, before anything is sent to a device.
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "mva/mva.hpp"

namespace proto {

struct Expect {
  std::optional<std::uint64_t> size;
  std::optional<std::uint16_t> crc;  // the CRC-16 computed over the file
  bool operator==(const Expect&) const = default;
};

// Fails (kind FileRefused) when the CRC stored in the file does not match its
// contents; the flash job refuses such a file before anything is sent.
tv::Status check_crc(const mva::Mva& m);

// Fails (kind FileRefused) with "file changed since inspection: expected {size}
// bytes with CRC 0x{CRC}, found {size} bytes with CRC 0x{CRC}" when the file is
// not the one confirmed; a member left out is not checked nor named.
tv::Status check_expected(const mva::Mva& file, const Expect& expected);

}  // namespace proto
