// How a refused value is described. The {found} and {expected} parts of type
// and range errors use these words:
//   found:    integer `256`, integer `-1`, floating point `1.0` (shortest digits,
//             never an exponent, ".0" added to whole numbers), string "x"
//             (quotes, backslashes and control characters escaped), boolean `true`,
//             null, map, sequence;
//   expected: u8, u16, u64, a string, a sequence (bytes and strings), a boolean
//             (the FlashOptions fields), struct FlashOptions, struct Expect.
// A negative or too large integer is an "invalid value"; any other mismatch is
// an "invalid type".
#include <charconv>
#include <cmath>

#include "lib_desktop/args_reader.hpp"

namespace app_lib::args::detail {

namespace {

// Shortest round-trip digits written out in full, as a whole number gains ".0".
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    bool neg = s[0] == '-';
    std::string mant = s.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
    int exp = 0;
    const char* text_end = s.data() + s.size();
    const char* exp_at = s.data() + e + 1;
    if (exp_at < text_end && *exp_at == '+') ++exp_at;
    std::from_chars(exp_at, text_end, exp);
    auto dot = mant.find('.');
    int int_digits = static_cast<int>(dot == std::string::npos ? mant.size() : dot);
    std::string digits = mant;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int point = int_digits + exp;  // position of the decimal point within digits
    std::string out;
    if (point <= 0) {
      out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    s = (neg ? "-" : "") + out;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

struct Found {
  std::string text;
  bool integer = false;  // integers out of range are "invalid value", not "invalid type"
};

// Describes the value and reads it through.
simdjson::simdjson_result<Found> describe(od::value& v, int depth) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::number: {
      od::number n;
      if (v.get_number().get(n) == simdjson::SUCCESS) {
        if (n.is_uint64()) return Found{fmt::format("integer `{}`", n.get_uint64()), true};
        if (n.is_int64()) {
          // "-0" is no integer to the page's JSON reader but a negative zero.
          if (n.get_int64() == 0) return Found{"floating point `-0.0`", false};
          return Found{fmt::format("integer `{}`", n.get_int64()), true};
        }
        return Found{fmt::format("floating point `{}`", float_text(n.get_double())), false};
      }
      // Integers beyond 64 bits are read as floating point.
      double d;
      if (auto e = v.get_double().get(d)) return e;
      return Found{fmt::format("floating point `{}`", float_text(d)), false};
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      return Found{"string " + quoted(s), false};
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return e;
      return Found{fmt::format("boolean `{}`", b), false};
    }
    case od::json_type::null:
      if (auto e = skip(v, depth)) return e;
      return Found{"null", false};
    case od::json_type::object:
      if (auto e = skip(v, depth)) return e;
      return Found{"map", false};
    case od::json_type::array:
      if (auto e = skip(v, depth)) return e;
      return Found{"sequence", false};
  }
  return simdjson::INCORRECT_TYPE;
}

}  // namespace

Outcome mismatch(od::value& v, std::string_view expected, int depth) {
  auto f = describe(v, depth);
  if (f.error()) return unreadable(f.error());
  const Found& found = f.value_unsafe();
  const bool integer_expected = expected == "u8" || expected == "u16" || expected == "u64";
  return refused(fmt::format("invalid {}: {}, expected {}", found.integer && integer_expected ? "value" : "type",
                             found.text, expected));
}

}  // namespace app_lib::args::detail
