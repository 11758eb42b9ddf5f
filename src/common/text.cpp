#include "common/text.hpp"

namespace tv {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_control(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  // U+0080..U+009F encode as C2 80..C2 9F.
  return seq.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F;
}

void append_escaped(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// What starts at `at`: a valid sequence of `len` bytes, or a maximal invalid
// subsequence of `len` bytes (the lead byte and the continuation bytes that
// fitted it; the offending byte after them starts the next scan).
struct Scan {
  std::size_t len = 0;
  bool valid = false;
};

Scan scan(std::string_view bytes, std::size_t at) {
  const std::size_t n = bytes.size();
  const auto b = static_cast<unsigned char>(bytes[at]);
  if (b < 0x80) return {1, true};
  // Continuation count and the allowed range of the first continuation byte
  // (narrowed to exclude overlongs, surrogates and values above U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t j = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= n) return {j - at, false};
    const auto c = static_cast<unsigned char>(bytes[j]);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return {j - at, false};
  }
  return {j - at, true};
}

// The length of the valid sequence at `at`, or 0.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const Scan s = scan(bytes, at);
  return s.valid ? s.len : 0;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Scan s = scan(bytes, i);
    if (s.valid)
      out.append(bytes.substr(i, s.len));
    else
      out += kReplacement;
    i += s.len;
  }
  return out;
}

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) {
      append_escaped(out, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    const std::string_view seq = bytes.substr(i, len);
    if (is_control(seq)) {
      for (const char c : seq) append_escaped(out, static_cast<unsigned char>(c));
    } else {
      out.append(seq);
    }
    i += len;
  }
  return out;
}

}  // namespace tv
