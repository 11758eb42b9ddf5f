#include "proto/expect.hpp"

#include "common/messages.hpp"

namespace proto {

tv::Status check_crc(const mva::Mva& m) {
  if (m.crc_ok) return {};
  return tv::err(tv::ErrorKind::FileRefused, tv::msg::crc_mismatch(m.crc_computed, m.crc_stored));
}

tv::Status check_expected(const mva::Mva& file, const Expect& expected) {
  const bool size_ok = !expected.size || *expected.size == file.total_size;
  const bool crc_ok = !expected.crc || *expected.crc == file.crc_computed;
  if (size_ok && crc_ok) return {};
  return tv::err(tv::ErrorKind::FileRefused,
                 tv::msg::file_changed(expected.size, expected.crc, file.total_size, file.crc_computed));
}

}  // namespace proto
