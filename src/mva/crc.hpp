#pragma once
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, MSB first, no final XOR.
#include <cstdint>
#include <span>

namespace mva {

// Continues a running CRC over more bytes (start with 0). Slicing-by-16.
std::uint16_t crc16_xmodem_update(std::uint16_t crc, std::span<const std::uint8_t> data);

inline std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) {
  return crc16_xmodem_update(0, data);
}

// The plain 256-entry table, one lookup per byte: the reference the fast path
// must match bit for bit.
std::uint16_t crc16_xmodem_bytewise(std::span<const std::uint8_t> data);

}  // namespace mva
