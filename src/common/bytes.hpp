#pragma once
// Little-endian reads and writes at byte positions the caller has already
// checked to lie inside the buffer.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tv {

inline std::uint32_t le_read(std::span<const std::uint8_t> b, std::size_t pos, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(b[pos + i]) << (8 * i);
  return v;
}

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t pos) {
  return static_cast<std::uint16_t>(le_read(b, pos, 2));
}
inline std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t pos) {
  return le_read(b, pos, 3);
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t pos) {
  return le_read(b, pos, 4);
}

inline void put_le16(std::span<std::uint8_t> b, std::size_t pos, std::uint16_t v) {
  b[pos] = static_cast<std::uint8_t>(v);
  b[pos + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_le32(std::span<std::uint8_t> b, std::size_t pos, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tv
