#include "proto/expect.hpp"

#include <fmt/format.h>

namespace proto {

tv::Status check_expected(const mva::Mva& file, const ExpectedFile& expected) {
  if (file.total_size == expected.size && file.crc_computed == expected.crc) return {};
  return tv::err(
      fmt::format("file changed since inspection: expected {} bytes with CRC 0x{:04X}, found {} bytes with "
                  "CRC 0x{:04X}",
                  expected.size, expected.crc, file.total_size, file.crc_computed));
}

}  // namespace proto
