#include "proto/expect.hpp"

#include <fmt/format.h>

namespace proto {

tv::Status check_crc(const mva::Mva& m) {
  if (m.crc_ok) return {};
  return tv::err(tv::ErrorKind::FileRefused,
                 fmt::format("CRC file MVA sai: tính 0x{:04X}, trong file 0x{:04X}", m.crc_computed, m.crc_stored));
}

tv::Status check_expected(const mva::Mva& file, const Expect& expect) {
  const bool size_ok = !expect.size || *expect.size == file.total_size;
  const bool crc_ok = !expect.crc || *expect.crc == file.crc_computed;
  if (size_ok && crc_ok) return {};
  std::string text = "not the expected file:";
  if (expect.size)
    text += fmt::format(" size {} bytes (expected {}{})", file.total_size, *expect.size, size_ok ? ", ok" : "");
  if (expect.size && expect.crc) text += ',';
  if (expect.crc)
    text += fmt::format(" CRC 0x{:04X} (expected 0x{:04X}{})", file.crc_computed, *expect.crc, crc_ok ? ", ok" : "");
  return tv::err(tv::ErrorKind::FileRefused, std::move(text));
}

}  // namespace proto
