/*
 * Writes digit pairs into a string prefilled with spaces, which leaves the separators in place.
 */
#include "proto/hex.hpp"

namespace proto {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Without this return, 0 * 3 - 1 would wrap to a huge length.
  if (bytes.empty()) return {};
  std::string s(bytes.size() * 3 - 1, ' ');
  char* out = s.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[i * 3] = kDigits[bytes[i] >> 4];
    out[i * 3 + 1] = kDigits[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace proto
