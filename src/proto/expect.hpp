#pragma once
// What the technician confirmed about a file (its size and computed CRC, as
// the inspection showed them), checked against the file a flash actually read.
#include <cstdint>

#include "common/result.hpp"
#include "mva/mva.hpp"

namespace proto {

struct ExpectedFile {
  std::uint64_t size = 0;
  std::uint16_t crc = 0;
  bool operator==(const ExpectedFile&) const = default;
};

// "file changed since inspection: expected {size} bytes with CRC 0x{CRC}, found
// {size} bytes with CRC 0x{CRC}" when the file is not the one confirmed.
tv::Status check_expected(const mva::Mva& file, const ExpectedFile& expected);

}  // namespace proto
