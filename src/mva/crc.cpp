#include "mva/crc.hpp"

#include <array>
#include <cstring>

namespace mva {
namespace {

constexpr std::size_t kSlices = 16;

// tables[k][b]: CRC of byte b followed by k zero bytes (tables[0] is the
// classic table).
struct Tables {
  std::array<std::array<std::uint16_t, 256>, kSlices> t{};
  constexpr Tables() {
    for (unsigned b = 0; b < 256; ++b) {
      std::uint16_t c = static_cast<std::uint16_t>(b << 8);
      for (int i = 0; i < 8; ++i) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
      t[0][b] = c;
    }
    for (std::size_t k = 1; k < kSlices; ++k)
      for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t prev = t[k - 1][b];
        t[k][b] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
      }
  }
};

constexpr Tables kTables{};

inline std::uint16_t step(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>((crc << 8) ^ kTables.t[0][((crc >> 8) ^ b) & 0xFF]);
}

}  // namespace

std::uint16_t crc16_xmodem_bytewise(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) crc = step(crc, b);
  return crc;
}

std::uint16_t crc16_xmodem_update(std::uint16_t crc, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  const auto& t = kTables.t;
  while (n >= kSlices) {
    // The running CRC folds into the first two bytes of the block; every byte
    // then contributes through the table for its distance from the end.
    std::uint16_t c = static_cast<std::uint16_t>(t[15][p[0] ^ (crc >> 8)] ^ t[14][p[1] ^ (crc & 0xFF)]);
    c ^= t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]];
    c ^= t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    crc = c;
    p += kSlices;
    n -= kSlices;
  }
  while (n--) crc = step(crc, *p++);
  return crc;
}

}  // namespace mva
