#include "shell/bridge_bytes.hpp"

#include <array>

namespace shell {

namespace {

constexpr std::uint8_t kBad = 0xFF;

constexpr std::array<std::uint8_t, 128> make_digits() {
  std::array<std::uint8_t, 128> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr std::array<std::uint8_t, 128> kDigits = make_digits();

// The six bits of one character, or kBad.
inline std::uint8_t digit(char16_t c) {
  return c < kDigits.size() ? kDigits[c] : kBad;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::u16string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return std::vector<std::uint8_t>{};
  const std::size_t pad = text[n - 1] == u'=' ? (text[n - 2] == u'=' ? 2 : 1) : 0;
  std::vector<std::uint8_t> out(n / 4 * 3 - pad);
  std::uint8_t* w = out.data();
  const std::size_t whole = pad == 0 ? n : n - 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint8_t a = digit(text[i]), b = digit(text[i + 1]), c = digit(text[i + 2]), d = digit(text[i + 3]);
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    w[0] = static_cast<std::uint8_t>(v >> 16);
    w[1] = static_cast<std::uint8_t>(v >> 8);
    w[2] = static_cast<std::uint8_t>(v);
    w += 3;
  }
  if (pad == 0) return out;
  // The last group: "xx==" carries one byte, "xxx=" two; the bits under the
  // padding must be zero, so each byte string has exactly one text.
  const std::uint8_t a = digit(text[n - 4]), b = digit(text[n - 3]);
  const std::uint8_t c = pad == 1 ? digit(text[n - 2]) : 0;
  if ((a | b | c) & 0xC0) return std::nullopt;
  const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6;
  if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
  w[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad == 1) w[1] = static_cast<std::uint8_t>(v >> 8);
  return out;
}

}  // namespace shell
