// Byte arrays lifted out of the argument text; see LiftedArrays in args_reader.hpp.
#include <cstring>

#include "lib_desktop/args_reader.hpp"

namespace app_lib::args::detail {

namespace {

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

unsigned digit(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';  // > 9 for anything but a digit
}

}  // namespace

ByteScan scan_byte_array(const char* text, std::vector<std::uint8_t>& out) {
  const char* p = text;
  if (*p != '[') return {p, false};
  do ++p;
  while (space(*p));
  if (*p == ']') return {p + 1, true};
  for (;;) {
    unsigned n = digit(*p);
    if (n > 9) return {p, false};
    ++p;
    if (unsigned d = digit(*p); d <= 9) {
      if (n == 0) return {p, false};  // leading zero
      n = n * 10 + d;
      ++p;
      if (d = digit(*p); d <= 9) {
        n = n * 10 + d;
        ++p;
        if (n > 255 || digit(*p) <= 9) return {p, false};
      }
    }
    if (out.size() == kMaxBytes) return {p, false};
    out.push_back(static_cast<std::uint8_t>(n));
    while (space(*p)) ++p;
    if (*p == ',') {
      do ++p;
      while (space(*p));
      continue;
    }
    if (*p == ']') return {p + 1, true};
    return {p, false};  // a fraction, an exponent, a missing comma, broken text...
  }
}

LiftedArrays lift_byte_arrays(char* text, std::size_t size) {
  LiftedArrays lifted;
  lifted.base_ = text;
  bool in_string = false;
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string || c != '[') {
      ++i;
      continue;
    }
    std::vector<std::uint8_t> bytes;
    const ByteScan scan = scan_byte_array(text + i, bytes);
    const auto end = static_cast<std::size_t>(scan.end - text);
    if (scan.ok && !bytes.empty()) {
      // Keep "[" and the first element; blank the rest up to the "]".
      std::size_t first_end = i + 1;
      while (space(text[first_end])) ++first_end;
      while (digit(text[first_end]) <= 9) ++first_end;
      std::memset(text + first_end, ' ', end - 1 - first_end);
      lifted.arrays_.emplace_back(i, std::move(bytes));
    }
    // A scan covers digits, commas and blanks only: no quote or backslash is missed.
    i = end;
  }
  return lifted;
}

std::optional<std::vector<std::uint8_t>> LiftedArrays::take(const char* at) {
  if (base_ == nullptr || at < base_) return std::nullopt;
  const auto offset = static_cast<std::size_t>(at - base_);
  auto it = std::lower_bound(arrays_.begin(), arrays_.end(), offset,
                             [](const auto& a, std::size_t o) { return a.first < o; });
  if (it == arrays_.end() || it->first != offset) return std::nullopt;
  return std::move(it->second);
}

Outcome read_bytes(od::value& v, int depth, LiftedArrays& lifted) {
  // An array's first token is its "[", inside the text the arrays were lifted from.
  if (auto bytes = lifted.take(v.raw_json_token().data())) {
    // Step over what is left of the array ("[17   ]"), as reading it would.
    od::array arr;
    std::string_view rest;
    if (auto e = v.get_array().get(arr)) return unreadable(e);
    if (auto e = arr.raw_json().get(rest)) return unreadable(e);
    return accepted(std::move(*bytes));
  }
  return read_bytes_strict(v, depth);
}

}  // namespace app_lib::args::detail
