#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace proto {

// "4d 56 14": two lower-case digits per byte, single spaces, no trailing space.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace proto
