#pragma once
// The argument reader's parts, shared by its files: one member's outcome,
// reading values through, describing a value that is refused, and the loops
// over arrays and objects that every reader of a compound argument uses.
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib_desktop/args.hpp"

namespace app_lib::args::detail {

namespace od = simdjson::ondemand;

// Nesting the reader follows; arguments need two levels, a payload never dozens.
inline constexpr int kMaxDepth = 64;

// The decoding of one member: a value, an argument error detail, or unreadable JSON.
struct Outcome {
  Value value;
  std::string detail;  // non-empty: the argument is refused
  simdjson::error_code syntax = simdjson::SUCCESS;
};

inline Outcome accepted(Value v) {
  return Outcome{std::move(v), {}, simdjson::SUCCESS};
}
inline Outcome refused(std::string detail) {
  return Outcome{{}, std::move(detail), simdjson::SUCCESS};
}
inline Outcome unreadable(simdjson::error_code e) {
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

simdjson::error_code skip(od::value& v, int depth);

// The detail for a value that is not what `expected` names. An integer where an
// integer type is expected failed on its range: an invalid value, not type.
Outcome mismatch(od::value& v, std::string_view expected, int depth);

inline std::string too_long(std::size_t n, std::size_t max, const char* unit) {
  return fmt::format("invalid length {}, expected at most {} {}", n, max, unit);
}

// Byte arrays lifted out of the text before the reader sees it. A firmware
// image arrives as millions of small integers; the reader would index every one
// of them. So each plain array of integers 0..255 outside strings is decoded
// by one pass over the text (lift_byte_arrays) and its elements after the
// first are blanked out: the reader then sees "[17      ]", which every
// reader judges as it would the whole array (a type error names the first
// element, skipping and nesting limits meet it), and a bytes argument found at
// that place takes the lifted bytes. Everything else (a sign, a leading zero,
// a fraction, 256, nesting, too many elements, broken text) is left to the
// strict reader, which gives the same answer it always has.
class LiftedArrays {
 public:
  // The bytes of the array whose `[` is at `at`, moved out; nothing if none was lifted there.
  std::optional<std::vector<std::uint8_t>> take(const char* at);

 private:
  friend LiftedArrays lift_byte_arrays(char* text, std::size_t size);
  const char* base_ = nullptr;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> arrays_;  // by offset of the `[`, in text order
};

// Lifts the arrays out of `text` (the reader's padded copy: the padding after
// `size` ends every scan). Strings are followed as the reader follows them: a
// backslash anywhere escapes the byte after it.
LiftedArrays lift_byte_arrays(char* text, std::size_t size);

// One plain array of integers 0..255 without leading zeros, separated by
// commas, JSON whitespace anywhere between tokens, at most kMaxBytes elements,
// starting at `text`: `ok` with the bytes appended to `out` and `end` just
// after the `]`, or not with `end` at the first byte outside that grammar. A
// text that ends early needs a byte after it that ends the scan (a zero).
struct ByteScan {
  const char* end;
  bool ok;
};
ByteScan scan_byte_array(const char* text, std::vector<std::uint8_t>& out);

// Reads one argument of the given kind from a member value at `depth`.
Outcome read(Kind kind, od::value& v, int depth, LiftedArrays& lifted);

// A bytes argument: the lifted bytes, or element by element.
Outcome read_bytes(od::value& v, int depth, LiftedArrays& lifted);
Outcome read_bytes_strict(od::value& v, int depth);

// decode() with or without lifting: the strict reader alone is the yardstick
// the lifting is tested against.
enum class Road { Lifted, Strict };
tv::Result<std::vector<Value>> decode(std::string_view command, std::span<const ArgDef> defs, const Payload& payload,
                                      Road road);

// Moves a refusal's detail into `detail`; gives the syntax error, if any.
inline simdjson::error_code settle(Outcome o, std::string& detail) {
  if (!o.syntax) detail = std::move(o.detail);
  return o.syntax;
}

// Visits the elements of an array in order. `take(index, element)` reads one,
// setting `detail` on a refusal and giving a syntax error if any, or gives
// nothing to leave the element to be read through. After the first refusal the
// rest are read through too, so that text broken further on is still a syntax
// error; the first refusal is the one reported.
template <class Take>
simdjson::error_code each_element(od::array& arr, int depth, std::string& detail, std::size_t& count, Take&& take) {
  for (auto el_r : arr) {
    od::value el;
    if (auto e = el_r.get(el)) return e;
    const std::size_t i = count++;
    if (detail.empty()) {
      if (std::optional<simdjson::error_code> e = take(i, el)) {
        if (*e) return *e;
        continue;
      }
    }
    if (auto e = skip(el, depth + 1)) return e;
  }
  return simdjson::SUCCESS;
}

// Visits the members of an object whose keys are among `names`, each once:
// `take(index, value)` reads it as each_element's does. A name given twice is
// refused with "duplicate field `{name}`"; other members, and everything after
// the first refusal, are read through.
template <class Take>
simdjson::error_code each_field(od::object& obj, std::span<const std::string_view> names, bool* seen, int depth,
                                std::string& detail, Take&& take) {
  for (auto f_r : obj) {
    od::field f;
    if (auto e = std::move(f_r).get(f)) return e;
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return e;
    od::value fv = f.value();
    auto it = std::find(names.begin(), names.end(), key);
    if (it != names.end() && detail.empty()) {
      const std::size_t i = static_cast<std::size_t>(it - names.begin());
      if (seen[i]) {
        detail = fmt::format("duplicate field `{}`", key);
      } else {
        seen[i] = true;
        if (auto e = take(i, fv)) return e;
        continue;
      }
    }
    if (auto e = skip(fv, depth + 1)) return e;
  }
  return simdjson::SUCCESS;
}

// Reads every element or member through.
inline simdjson::error_code skip_elements(od::array& arr, int depth) {
  std::string none;
  std::size_t count = 0;
  return each_element(arr, depth, none, count,
                      [](std::size_t, od::value&) -> std::optional<simdjson::error_code> { return std::nullopt; });
}
inline simdjson::error_code skip_members(od::object& obj, int depth) {
  std::string none;
  return each_field(obj, {}, nullptr, depth, none, [](std::size_t, od::value&) { return simdjson::SUCCESS; });
}

}  // namespace app_lib::args::detail
