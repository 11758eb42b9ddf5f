#include "proto/expect.hpp"

#include <fmt/format.h>

namespace proto {

tv::Status check_crc(const mva::Mva& m) {
  if (m.crc_ok) return {};
  return tv::err(tv::ErrorKind::FileRefused,
                 fmt::format("CRC file MVA sai: tính 0x{:04X}, trong file 0x{:04X}", m.crc_computed, m.crc_stored));
}

tv::Status check_expected(const mva::Mva& file, const Expect& expected) {
  const bool size_ok = !expected.size || *expected.size == file.total_size;
  const bool crc_ok = !expected.crc || *expected.crc == file.crc_computed;
  if (size_ok && crc_ok) return {};
  std::string wanted;
  if (expected.size) wanted = fmt::format("{} bytes", *expected.size);
  if (expected.size && expected.crc) wanted += " with ";
  if (expected.crc) wanted += fmt::format("CRC 0x{:04X}", *expected.crc);
  return tv::err(tv::ErrorKind::FileRefused,
                 fmt::format("file changed since inspection: expected {}, found {} bytes with CRC 0x{:04X}", wanted,
                             file.total_size, file.crc_computed));
}

}  // namespace proto
