#pragma once
// SHA-256 (FIPS 180-4) of a byte range, as 64 lower-case hex digits: what a
// production line pins a firmware file by.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tv {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// 64 hex digits in either letter case, made lower-case; nothing otherwise.
bool normalize_sha256(std::string_view in, std::string& out);

}  // namespace tv
