// Argument errors read "invalid args `{key}` for command `{command}`: {detail}".
// The {found} and {expected} parts of type and range errors use these words:
//   found:    integer `256`, integer `-1`, floating point `1.0` (shortest digits,
//             never an exponent, ".0" added to whole numbers), string "x"
//             (quotes, backslashes and control characters escaped), boolean `true`,
//             null, map, sequence;
//   expected: u8, u16, u64, a string, a sequence (bytes and strings), a boolean
//             (the FlashOptions fields), struct FlashOptions.
// A negative or too large integer is an "invalid value"; any other mismatch is
// an "invalid type". A FlashOptions array longer than three gives
// "invalid length {n}, expected fewer elements in array".
#include "lib_desktop/args.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace app_lib::args {

namespace {

namespace od = simdjson::ondemand;

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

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

// The decoding of one member: a value, an argument error detail, or unreadable JSON.
struct Outcome {
  Value value;
  std::string detail;  // non-empty: the argument is refused
  simdjson::error_code syntax = simdjson::SUCCESS;
};

Outcome refused(std::string detail) {
  return Outcome{{}, std::move(detail), simdjson::SUCCESS};
}
Outcome unreadable(simdjson::error_code e) {
  return Outcome{{}, {}, e};
}

struct Found {
  std::string text;
  bool integer = false;  // integers out of range are "invalid value", not "invalid type"
};

simdjson::simdjson_result<Found> describe(od::value& v) {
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
      return Found{"null", false};
    case od::json_type::object:
      return Found{"map", false};
    case od::json_type::array:
      return Found{"sequence", false};
  }
  return simdjson::INCORRECT_TYPE;
}

// The detail for a value that is not what `expected` names. An integer where an
// integer type is expected failed on its range: an invalid value, not type.
Outcome mismatch(od::value& v, std::string_view expected) {
  auto f = describe(v);
  if (f.error()) return unreadable(f.error());
  const Found& found = f.value_unsafe();
  const bool integer_expected = expected == "u8" || expected == "u16" || expected == "u64";
  return refused(fmt::format("invalid {}: {}, expected {}", found.integer && integer_expected ? "value" : "type",
                             found.text, expected));
}

Outcome read_uint(od::value& v, std::uint64_t max, std::string_view expected) {
  std::uint64_t n;
  if (v.get_uint64().get(n) == simdjson::SUCCESS) {
    if (n <= max) return Outcome{Value(n), {}, simdjson::SUCCESS};
    return refused(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  }
  return mismatch(v, expected);
}

Outcome read_string(od::value& v) {
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return Outcome{Value(std::string(s)), {}, simdjson::SUCCESS};
  return mismatch(v, "a string");
}

Outcome read_bytes(od::value& v) {
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return mismatch(v, "a sequence");
  std::vector<std::uint8_t> out;
  for (auto el_r : arr) {
    od::value el;
    if (auto e = std::move(el_r).get(el)) return unreadable(e);
    std::uint64_t n;
    if (el.get_uint64().get(n) != simdjson::SUCCESS) return mismatch(el, "u8");
    if (n > 255) return refused(fmt::format("invalid value: integer `{}`, expected u8", n));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return Outcome{Value(std::move(out)), {}, simdjson::SUCCESS};
}

Outcome read_strings(od::value& v) {
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return mismatch(v, "a sequence");
  std::vector<std::string> out;
  for (auto el_r : arr) {
    od::value el;
    if (auto e = std::move(el_r).get(el)) return unreadable(e);
    std::string_view s;
    if (el.get_string().get(s) != simdjson::SUCCESS) return mismatch(el, "a string");
    out.emplace_back(s);
  }
  return Outcome{Value(std::move(out)), {}, simdjson::SUCCESS};
}

Outcome read_flash_options(od::value& v) {
  static constexpr std::string_view kFields[] = {"dry_run", "allow_flashboot", "ignore_flags"};
  bool flags[3] = {false, false, false};
  od::json_type t;
  if (auto e = v.type().get(t)) return unreadable(e);
  if (t == od::json_type::object) {
    bool seen[3] = {false, false, false};
    od::object obj;
    if (auto e = v.get_object().get(obj)) return unreadable(e);
    for (auto f_r : obj) {
      od::field f;
      if (auto e = std::move(f_r).get(f)) return unreadable(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return unreadable(e);
      auto it = std::find(std::begin(kFields), std::end(kFields), key);
      if (it == std::end(kFields)) continue;
      size_t i = static_cast<size_t>(it - std::begin(kFields));
      if (seen[i]) return refused(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      od::value fv = f.value();
      if (fv.get_bool().get(flags[i]) != simdjson::SUCCESS) return mismatch(fv, "a boolean");
    }
  } else if (t == od::json_type::array) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return unreadable(e);
    size_t len = 0;
    for (auto el_r : arr) {
      od::value el;
      if (auto e = std::move(el_r).get(el)) return unreadable(e);
      if (len < 3 && el.get_bool().get(flags[len]) != simdjson::SUCCESS) return mismatch(el, "a boolean");
      ++len;
    }
    if (len > 3) return refused(fmt::format("invalid length {}, expected fewer elements in array", len));
  } else {
    return mismatch(v, "struct FlashOptions");
  }
  return Outcome{Value(FlashOptionFlags{flags[0], flags[1], flags[2]}), {}, simdjson::SUCCESS};
}

Outcome read(Kind kind, od::value& v) {
  switch (kind) {
    case Kind::U8:
      return read_uint(v, 0xFF, "u8");
    case Kind::U16:
      return read_uint(v, 0xFFFF, "u16");
    case Kind::U64:
      return read_uint(v, UINT64_MAX, "u64");
    case Kind::OptU16: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return unreadable(e);
      if (null) return Outcome{Value(std::monostate{}), {}, simdjson::SUCCESS};
      return read_uint(v, 0xFFFF, "u16");
    }
    case Kind::String:
      return read_string(v);
    case Kind::Bytes:
      return read_bytes(v);
    case Kind::Strings:
      return read_strings(v);
    case Kind::FlashOptions:
      return read_flash_options(v);
  }
  return refused("unknown argument kind");
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
void skip_ws(const char*& p, const char* end) {
  while (p < end && is_ws(*p)) ++p;
}

bool skip_string(const char*& p, const char* end) {
  ++p;  // the opening quote
  while (p < end) {
    if (*p == '\\') {
      p += 2;
    } else if (*p == '"') {
      ++p;
      return true;
    } else {
      ++p;
    }
  }
  return false;
}

// Moves past one value without judging it (the value's own reader does).
bool skip_value(const char*& p, const char* end) {
  if (p >= end) return false;
  if (*p == '"') return skip_string(p, end);
  if (*p == '[' || *p == '{') {
    int depth = 0;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        if (!skip_string(p, end)) return false;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) {
          ++p;
          return true;
        }
      }
      ++p;
    }
    return false;
  }
  const char* start = p;
  while (p < end && !is_ws(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
  return p > start;
}

// An array of plain integers 0..255, scanned in place; nullopt for anything
// else (which the full reader then judges and describes).
std::optional<std::vector<std::uint8_t>> scan_bytes(const char*& p, const char* end) {
  if (p >= end || *p != '[') return std::nullopt;
  ++p;
  std::vector<std::uint8_t> out;
  skip_ws(p, end);
  if (p < end && *p == ']') {
    ++p;
    return out;
  }
  // Shortest element text is "0," : reserve for the usual mix of widths.
  out.reserve(static_cast<size_t>(end - p) / 3);
  while (p < end) {
    if (!is_digit(*p)) return std::nullopt;
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (v == 0 && p < end && is_digit(*p)) return std::nullopt;  // no leading zeros in JSON
    for (int n = 1; p < end && is_digit(*p); ++n) {
      if (n == 3) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
    skip_ws(p, end);
    if (p < end && *p == ',') {
      ++p;
      skip_ws(p, end);
      continue;
    }
    if (p < end && *p == ']') {
      ++p;
      return out;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Calls on_member(key, p, end) with p at each member's value; the callback moves
// p past it. False when the text is not a plain object (escaped keys included):
// the full reader takes over.
template <class F>
bool split_object(std::string_view text, F&& on_member) {
  const char* p = text.data();
  const char* end = p + text.size();
  skip_ws(p, end);
  if (p >= end || *p != '{') return false;
  ++p;
  skip_ws(p, end);
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (p >= end || *p != '"') return false;
      const char* k = ++p;
      while (p < end && *p != '"' && *p != '\\') ++p;
      if (p >= end || *p != '"') return false;
      std::string_view key(k, static_cast<size_t>(p - k));
      ++p;
      skip_ws(p, end);
      if (p >= end || *p != ':') return false;
      ++p;
      skip_ws(p, end);
      if (!on_member(key, p, end)) return false;
      skip_ws(p, end);
      if (p < end && *p == ',') {
        ++p;
        skip_ws(p, end);
        continue;
      }
      if (p < end && *p == '}') {
        ++p;
        break;
      }
      return false;
    }
  }
  skip_ws(p, end);
  return p == end;
}

// Reads one value's text on its own, wrapped in an array so that scalars read
// like any other value. The splitter has already cut it at the next delimiter.
Outcome read_alone(od::parser& parser, Kind kind, std::string_view value) {
  std::string wrapped;
  wrapped.reserve(value.size() + 2 + simdjson::SIMDJSON_PADDING);
  wrapped += '[';
  wrapped += value;
  wrapped += ']';
  od::document doc;
  if (auto e =
          parser.iterate(simdjson::padded_string_view(wrapped.data(), wrapped.size(), wrapped.capacity())).get(doc)) {
    return unreadable(e);
  }
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return unreadable(e);
  for (auto el_r : arr) {
    od::value v;
    if (auto e = std::move(el_r).get(v)) return unreadable(e);
    return read(kind, v);
  }
  return unreadable(simdjson::TAPE_ERROR);
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

tv::Result<std::vector<Value>> decode(std::string_view command, std::span<const ArgDef> defs, const Payload& payload) {
  std::vector<Value> out(defs.size());
  if (defs.empty()) return out;  // nothing to read: the payload is not looked at
  if (payload.raw != nullptr) {
    const char* key = defs[0].key;
    return tv::err(arg_error(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }

  std::vector<std::optional<Outcome>> slots(defs.size());
  std::vector<bool> from_bulk(defs.size(), false);
  if (payload.bulk != nullptr) {
    for (size_t i = 0; i < defs.size(); ++i) {
      auto it = payload.bulk->find(defs[i].key);
      if (defs[i].kind == Kind::Bytes && it != payload.bulk->end()) {
        slots[i] = Outcome{Value(std::move(it->second)), {}, simdjson::SUCCESS};
        from_bulk[i] = true;
      }
    }
  }

  auto syntax_error = [&](simdjson::error_code e) {
    return tv::err(fmt::format("invalid args for command `{}`: {}", command, simdjson::error_message(e)));
  };
  auto spec_of = [&](std::string_view key) {
    size_t i = 0;
    while (i < defs.size() && key != defs[i].key) ++i;
    return i;
  };
  std::string_view text = blank(payload.json) ? std::string_view("{}") : payload.json;

  // Fast road: split the object without a full reader; plain byte arrays are
  // scanned in place and every other argument's value is read on its own.
  bool scanned = false;
  {
    std::vector<std::optional<Outcome>> fast(defs.size());
    od::parser parser;
    bool ok = split_object(text, [&](std::string_view key, const char*& p, const char* end) {
      size_t i = spec_of(key);
      if (i == defs.size() || from_bulk[i]) return skip_value(p, end);
      const char* start = p;
      if (defs[i].kind == Kind::Bytes) {
        if (auto bytes = scan_bytes(p, end)) {
          fast[i] = Outcome{Value(std::move(*bytes)), {}, simdjson::SUCCESS};
          return true;
        }
        p = start;
      }
      if (!skip_value(p, end)) return false;
      Outcome o = read_alone(parser, defs[i].kind, std::string_view(start, static_cast<size_t>(p - start)));
      if (o.syntax) return false;  // the full reader names the fault
      fast[i] = std::move(o);      // a repeated key: the last one counts
      return true;
    });
    if (ok) {
      for (size_t i = 0; i < defs.size(); ++i) {
        if (fast[i]) slots[i] = std::move(fast[i]);
      }
      scanned = true;
    }
  }

  if (!scanned) {
    simdjson::padded_string padded(text);
    od::parser parser;
    od::document doc;
    if (auto e = parser.iterate(padded).get(doc)) return syntax_error(e);
    od::json_type top;
    if (auto e = doc.type().get(top)) return syntax_error(e);
    // Anything but an object holds no keys: every required argument is missing.
    if (top == od::json_type::object) {
      od::object obj;
      if (auto e = doc.get_object().get(obj)) return syntax_error(e);
      for (auto f_r : obj) {
        od::field f;
        if (auto e = std::move(f_r).get(f)) return syntax_error(e);
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return syntax_error(e);
        size_t i = spec_of(key);
        if (i == defs.size() || from_bulk[i]) continue;
        od::value v = f.value();
        Outcome o = read(defs[i].kind, v);
        if (o.syntax) return syntax_error(o.syntax);
        slots[i] = std::move(o);
      }
    }
  }

  for (size_t i = 0; i < defs.size(); ++i) {
    if (!slots[i]) {
      if (defs[i].kind == Kind::OptU16) continue;
      return tv::err(
          arg_error(command, defs[i].key, fmt::format("command {} missing required key {}", command, defs[i].key)));
    }
    if (!slots[i]->detail.empty()) return tv::err(arg_error(command, defs[i].key, slots[i]->detail));
    out[i] = std::move(slots[i]->value);
  }
  return out;
}

}  // namespace app_lib::args
