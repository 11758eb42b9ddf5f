// Argument errors read "invalid args `{key}` for command `{command}`: {detail}".
// The {found} and {expected} parts of type and range errors use these words:
//   found:    integer `256`, integer `-1`, floating point `1.0` (shortest digits,
//             never an exponent, ".0" added to whole numbers), string "x"
//             (quotes, backslashes and control characters escaped), boolean `true`,
//             null, map, sequence;
//   expected: u8, u16, u64, a string, a sequence (bytes and strings), a boolean
//             (the FlashOptions fields), struct FlashOptions, struct Expect.
// An Expect object lacking a member gives "missing field `{name}`"; one given
// twice "duplicate field `{name}`"; other members are ignored.
// A negative or too large integer is an "invalid value"; any other mismatch is
// an "invalid type". A FlashOptions array longer than three gives
// "invalid length {n}, expected fewer elements in array"; an argument over its
// size limit gives "invalid length {n}, expected at most {max} {unit}".
// Text that is not one well-formed JSON value gives
// "invalid args for command `{command}`: {the reader's message}".
#include "lib_desktop/args.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace app_lib::args {

namespace {

namespace od = simdjson::ondemand;

// Nesting the reader follows; arguments need two levels, a payload never dozens.
constexpr int kMaxDepth = 64;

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

Outcome accepted(Value v) {
  return Outcome{std::move(v), {}, simdjson::SUCCESS};
}
Outcome refused(std::string detail) {
  return Outcome{{}, std::move(detail), simdjson::SUCCESS};
}
Outcome unreadable(simdjson::error_code e) {
  return Outcome{{}, {}, e};
}

// A string, number, boolean or null read through; the same for a member value
// and for a whole document, which the reader keeps as different types.
template <class V>
simdjson::error_code skip_scalar(V& v, od::json_type t) {
  switch (t) {
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      if (v.get_number().get(n) == simdjson::SUCCESS) return simdjson::SUCCESS;
      double d;  // integers beyond 64 bits
      return v.get_double().get(d);
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return e;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    default:
      break;
  }
  return simdjson::TAPE_ERROR;
}

// Reads a value through without keeping it: members that no argument names are
// judged like the others, so malformed text is refused wherever it sits.
simdjson::error_code skip(od::value& v, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto f_r : obj) {
        od::field f;
        if (auto e = std::move(f_r).get(f)) return e;
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return e;
        od::value fv = f.value();
        if (auto e = skip(fv, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto el_r : arr) {
        od::value el;
        if (auto e = std::move(el_r).get(el)) return e;
        if (auto e = skip(el, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    default:
      return skip_scalar(v, t);
  }
  return simdjson::TAPE_ERROR;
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

// The detail for a value that is not what `expected` names. An integer where an
// integer type is expected failed on its range: an invalid value, not type.
Outcome mismatch(od::value& v, std::string_view expected, int depth) {
  auto f = describe(v, depth);
  if (f.error()) return unreadable(f.error());
  const Found& found = f.value_unsafe();
  const bool integer_expected = expected == "u8" || expected == "u16" || expected == "u64";
  return refused(fmt::format("invalid {}: {}, expected {}", found.integer && integer_expected ? "value" : "type",
                             found.text, expected));
}

Outcome read_uint(od::value& v, std::uint64_t max, std::string_view expected, int depth) {
  std::uint64_t n;
  if (v.get_uint64().get(n) == simdjson::SUCCESS) {
    if (n <= max) return accepted(n);
    return refused(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  }
  return mismatch(v, expected, depth);
}

std::string too_long(std::size_t n, std::size_t max, const char* unit) {
  return fmt::format("invalid length {}, expected at most {} {}", n, max, unit);
}

Outcome read_string(od::value& v, int depth) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return mismatch(v, "a string", depth);
  if (s.size() > kMaxStringBytes) return refused(too_long(s.size(), kMaxStringBytes, "bytes in a string"));
  return accepted(std::string(s));
}

// Arrays are read to their end even after a refused element, so that text
// broken further on is still a syntax error; the first refusal is reported.
Outcome read_bytes(od::value& v, int depth) {
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return mismatch(v, "a sequence", depth);
  std::vector<std::uint8_t> out;
  std::string detail;
  std::size_t count = 0;
  for (auto el_r : arr) {
    od::value el;
    if (auto e = std::move(el_r).get(el)) return unreadable(e);
    ++count;
    if (!detail.empty()) {
      if (auto e = skip(el, depth + 1)) return unreadable(e);
      continue;
    }
    std::uint64_t n;
    if (el.get_uint64().get(n) != simdjson::SUCCESS) {
      Outcome o = mismatch(el, "u8", depth + 1);
      if (o.syntax) return o;
      detail = std::move(o.detail);
    } else if (n > 255) {
      detail = fmt::format("invalid value: integer `{}`, expected u8", n);
    } else if (out.size() < kMaxBytes) {
      out.push_back(static_cast<std::uint8_t>(n));
    }
  }
  if (!detail.empty()) return refused(std::move(detail));
  if (count > kMaxBytes) return refused(too_long(count, kMaxBytes, "bytes"));
  return accepted(std::move(out));
}

Outcome read_strings(od::value& v, int depth) {
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return mismatch(v, "a sequence", depth);
  std::vector<std::string> out;
  std::string detail;
  std::size_t count = 0;
  for (auto el_r : arr) {
    od::value el;
    if (auto e = std::move(el_r).get(el)) return unreadable(e);
    ++count;
    if (!detail.empty() || count > kMaxStrings) {
      if (auto e = skip(el, depth + 1)) return unreadable(e);
      continue;
    }
    Outcome o = read_string(el, depth + 1);
    if (o.syntax) return o;
    if (!o.detail.empty()) {
      detail = std::move(o.detail);
    } else {
      out.push_back(std::move(std::get<std::string>(o.value)));
    }
  }
  if (!detail.empty()) return refused(std::move(detail));
  if (count > kMaxStrings) return refused(too_long(count, kMaxStrings, "strings"));
  return accepted(std::move(out));
}

Outcome read_flash_options(od::value& v, int depth) {
  static constexpr std::string_view kFields[] = {"dry_run", "allow_flashboot", "ignore_flags"};
  bool flags[3] = {false, false, false};
  std::string detail;
  od::json_type t;
  if (auto e = v.type().get(t)) return unreadable(e);
  if (depth + 1 > kMaxDepth) return unreadable(simdjson::DEPTH_ERROR);
  if (t == od::json_type::object) {
    bool seen[3] = {false, false, false};
    od::object obj;
    if (auto e = v.get_object().get(obj)) return unreadable(e);
    for (auto f_r : obj) {
      od::field f;
      if (auto e = std::move(f_r).get(f)) return unreadable(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return unreadable(e);
      od::value fv = f.value();
      auto it = std::find(std::begin(kFields), std::end(kFields), key);
      if (it != std::end(kFields) && detail.empty()) {
        size_t i = static_cast<size_t>(it - std::begin(kFields));
        if (seen[i]) {
          detail = fmt::format("duplicate field `{}`", key);
        } else {
          seen[i] = true;
          if (fv.get_bool().get(flags[i]) == simdjson::SUCCESS) continue;
          Outcome o = mismatch(fv, "a boolean", depth + 1);
          if (o.syntax) return o;
          detail = std::move(o.detail);
          continue;
        }
      }
      if (auto e = skip(fv, depth + 1)) return unreadable(e);
    }
  } else if (t == od::json_type::array) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return unreadable(e);
    size_t len = 0;
    for (auto el_r : arr) {
      od::value el;
      if (auto e = std::move(el_r).get(el)) return unreadable(e);
      if (len < 3 && detail.empty()) {
        if (el.get_bool().get(flags[len]) != simdjson::SUCCESS) {
          Outcome o = mismatch(el, "a boolean", depth + 1);
          if (o.syntax) return o;
          detail = std::move(o.detail);
        }
      } else if (auto e = skip(el, depth + 1)) {
        return unreadable(e);
      }
      ++len;
    }
    if (detail.empty() && len > 3) detail = fmt::format("invalid length {}, expected fewer elements in array", len);
  } else {
    return mismatch(v, "struct FlashOptions", depth);
  }
  if (!detail.empty()) return refused(std::move(detail));
  return accepted(FlashOptionFlags{flags[0], flags[1], flags[2]});
}

// {"size": u64, "crc": u16}: the object form only.
Outcome read_expect(od::value& v, int depth) {
  static constexpr std::string_view kFields[] = {"size", "crc"};
  static constexpr std::uint64_t kMax[] = {UINT64_MAX, 0xFFFF};
  static constexpr std::string_view kExpected[] = {"u64", "u16"};
  od::json_type t;
  if (auto e = v.type().get(t)) return unreadable(e);
  if (t != od::json_type::object) return mismatch(v, "struct Expect", depth);
  if (depth + 1 > kMaxDepth) return unreadable(simdjson::DEPTH_ERROR);
  std::uint64_t values[2] = {0, 0};
  bool seen[2] = {false, false};
  std::string detail;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return unreadable(e);
  for (auto f_r : obj) {
    od::field f;
    if (auto e = std::move(f_r).get(f)) return unreadable(e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return unreadable(e);
    od::value fv = f.value();
    auto it = std::find(std::begin(kFields), std::end(kFields), key);
    if (it != std::end(kFields) && detail.empty()) {
      const size_t i = static_cast<size_t>(it - std::begin(kFields));
      if (seen[i]) {
        detail = fmt::format("duplicate field `{}`", key);
      } else {
        seen[i] = true;
        Outcome o = read_uint(fv, kMax[i], kExpected[i], depth + 1);
        if (o.syntax) return o;
        if (!o.detail.empty()) {
          detail = std::move(o.detail);
        } else {
          values[i] = std::get<std::uint64_t>(o.value);
        }
        continue;
      }
    }
    if (auto e = skip(fv, depth + 1)) return unreadable(e);
  }
  if (!detail.empty()) return refused(std::move(detail));
  for (size_t i = 0; i < 2; ++i) {
    if (!seen[i]) return refused(fmt::format("missing field `{}`", kFields[i]));
  }
  return accepted(ExpectFields{values[0], static_cast<std::uint16_t>(values[1])});
}

Outcome read(Kind kind, od::value& v, int depth) {
  switch (kind) {
    case Kind::U8:
      return read_uint(v, 0xFF, "u8", depth);
    case Kind::U16:
      return read_uint(v, 0xFFFF, "u16", depth);
    case Kind::U64:
      return read_uint(v, UINT64_MAX, "u64", depth);
    case Kind::OptU16: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return unreadable(e);
      if (null) return accepted(std::monostate{});
      return read_uint(v, 0xFFFF, "u16", depth);
    }
    case Kind::String:
      return read_string(v, depth);
    case Kind::Bytes:
      return read_bytes(v, depth);
    case Kind::Strings:
      return read_strings(v, depth);
    case Kind::FlashOptions:
      return read_flash_options(v, depth);
    case Kind::OptExpect: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return unreadable(e);
      if (null) return accepted(std::monostate{});
      return read_expect(v, depth);
    }
  }
  return refused("unknown argument kind");
}

// A document that is not an object holds no arguments, but is still read
// through: "[1,]" is refused like any other broken text.
simdjson::error_code skip_document(od::document& doc, od::json_type top) {
  switch (top) {
    case od::json_type::array: {
      od::array arr;
      if (auto e = doc.get_array().get(arr)) return e;
      for (auto el_r : arr) {
        od::value el;
        if (auto e = std::move(el_r).get(el)) return e;
        if (auto e = skip(el, 2)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object:
      break;
    default:
      return skip_scalar(doc, top);
  }
  return simdjson::TAPE_ERROR;
}

// Bulk bytes given for an argument of another type are judged as the array of
// numbers they stand for, so the answer matches the plain JSON route.
Outcome read_bulk_as_array(Kind kind, const std::vector<std::uint8_t>& bytes) {
  // Wrapped in an object: the reader takes member values, not a root value.
  std::string text = "{\"v\":[";
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(text), "{},", b);
  if (!bytes.empty()) text.pop_back();
  text += "]}";
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  od::value v;
  if (auto e = parser.iterate(padded).get(doc)) return unreadable(e);
  if (auto e = doc.find_field("v").get(v)) return unreadable(e);
  return read(kind, v, 2);
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

tv::Result<std::vector<Value>> decode(std::string_view command, std::span<const ArgDef> defs, const Payload& payload) {
  std::vector<Value> out(defs.size());
  if (payload.raw != nullptr) {
    if (defs.empty()) return out;  // nothing to read: the bytes are not looked at
    const char* key = defs[0].key;
    return tv::err(arg_error(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  auto syntax_error = [&](simdjson::error_code e) {
    return tv::err(fmt::format("invalid args for command `{}`: {}", command, simdjson::error_message(e)));
  };
  const std::string_view text = blank(payload.json) ? std::string_view("{}") : payload.json;
  // Checked before the reader allocates: its index costs several times the text.
  if (text.size() > kMaxJsonText) {
    return tv::err(fmt::format("invalid args for command `{}`: {} bytes of JSON arguments, more than the {} accepted",
                               command, text.size(), kMaxJsonText));
  }

  std::vector<std::optional<Outcome>> slots(defs.size());
  std::vector<bool> from_bulk(defs.size(), false);
  if (payload.bulk != nullptr) {
    for (size_t i = 0; i < defs.size(); ++i) {
      auto it = payload.bulk->find(defs[i].key);
      if (it == payload.bulk->end()) continue;
      from_bulk[i] = true;
      if (it->second.size() > kMaxBytes) {
        slots[i] = refused(too_long(it->second.size(), kMaxBytes, "bytes"));
      } else if (defs[i].kind == Kind::Bytes) {
        slots[i] = accepted(std::move(it->second));
      } else {
        slots[i] = read_bulk_as_array(defs[i].kind, it->second);
      }
    }
  }
  auto spec_of = [&](std::string_view key) {
    size_t i = 0;
    while (i < defs.size() && key != defs[i].key) ++i;
    return i;
  };

  // One strict reader for the whole text: every member is read through, known
  // or not, and nothing may follow the top-level value.
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return syntax_error(e);
  od::json_type top;
  if (auto e = doc.type().get(top)) return syntax_error(e);
  if (top == od::json_type::object) {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return syntax_error(e);
    for (auto f_r : obj) {
      od::field f;
      if (auto e = std::move(f_r).get(f)) return syntax_error(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return syntax_error(e);
      od::value v = f.value();
      size_t i = spec_of(key);
      if (i == defs.size() || from_bulk[i]) {
        if (auto e = skip(v, 2)) return syntax_error(e);
        continue;
      }
      Outcome o = read(defs[i].kind, v, 2);
      if (o.syntax) return syntax_error(o.syntax);
      slots[i] = std::move(o);  // a repeated key: the last one counts
    }
  } else if (auto e = skip_document(doc, top)) {
    // Anything but an object holds no keys: every required argument is missing.
    return syntax_error(e);
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return syntax_error(simdjson::TRAILING_CONTENT);

  for (size_t i = 0; i < defs.size(); ++i) {
    if (!slots[i]) {
      if (defs[i].kind == Kind::OptU16 || defs[i].kind == Kind::OptExpect) continue;
      return tv::err(
          arg_error(command, defs[i].key, fmt::format("command {} missing required key {}", command, defs[i].key)));
    }
    if (!slots[i]->detail.empty()) return tv::err(arg_error(command, defs[i].key, slots[i]->detail));
    out[i] = std::move(slots[i]->value);
  }
  return out;
}

}  // namespace app_lib::args
