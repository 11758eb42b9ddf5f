/*
 * Decides whether a file may be flashed, first against its own stored CRC and then against what
 * was confirmed beforehand. Each check returns an empty status on success or a FileRefused error,
 * and the first mismatch ends the comparison.
 */
#include "proto/expect.hpp"

#include <algorithm>

#include "common/messages.hpp"
#include "common/sha256.hpp"

namespace proto {

namespace {

// The four-iterator form of equal makes names of different lengths unequal instead of reading past
// the shorter one.
bool same_chip(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

tv::Status check_crc(const mva::Mva& m) {
  if (m.crc_ok) return {};
  return tv::err(tv::ErrorKind::FileRefused, tv::msg::crc_mismatch(m.crc_computed, m.crc_stored));
}

tv::Status check_expected(const mva::Mva& file, std::span<const std::uint8_t> bytes, const Expect& expected) {
  const bool size_ok = !expected.size || *expected.size == file.total_size;
  const bool crc_ok = !expected.crc || *expected.crc == file.crc_computed;
  // Size and CRC are judged together so that one message can report both.
  if (!size_ok || !crc_ok)
    return tv::err(tv::ErrorKind::FileRefused,
                   tv::msg::file_changed(expected.size, expected.crc, file.total_size, file.crc_computed));
  if (expected.chip && !same_chip(*expected.chip, file.chip_name))
    return tv::err(tv::ErrorKind::FileRefused, tv::msg::chip_mismatch(*expected.chip, file.chip_name));
  if (expected.sha256) {
    const std::string found = tv::sha256_hex(bytes);
    // An exact comparison: a digest pinned in upper case would not match.
    if (found != *expected.sha256)
      return tv::err(tv::ErrorKind::FileRefused, tv::msg::sha256_mismatch(*expected.sha256, found));
  }
  return {};
}

}  // namespace proto
