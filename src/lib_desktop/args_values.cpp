// Readers of the argument kinds, from one member value each.
// An Expect object lacking a member gives "missing field `{name}`"; one given
// twice "duplicate field `{name}`"; other members are ignored. A FlashOptions
// array longer than three gives "invalid length {n}, expected fewer elements
// in array"; an argument over its size limit gives
// "invalid length {n}, expected at most {max} {unit}".
#include "common/sha256.hpp"
#include "lib_desktop/args_reader.hpp"

namespace app_lib::args::detail {

// Reads a value through without keeping it: members that no argument names are
// judged like the others, so malformed text is refused wherever it sits.
simdjson::error_code skip(od::value& v, int depth) {
  // A value at depth 64 is still read, one at 65 is not. The recursion runs through skip_members
  // or skip_elements, which add one level each time, so this limit also bounds the stack that
  // nested text can use.
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  // type() only looks at the first character and leaves the value unread, so the getter chosen
  // below still finds it whole.
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      return skip_members(obj, depth);
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      return skip_elements(arr, depth);
    }
    default:
      // Scalars are parsed rather than stepped over, so a misspelt literal such as `tru` fails
      // even in a member nobody asked for.
      return skip_scalar(v, t);
  }
  return simdjson::TAPE_ERROR;
}

namespace {

// Range errors come from two places with the same wording. For u8, 256 fits 64 bits and is refused
// here, while -1 fails get_uint64 and gets its "invalid value" from mismatch. 1.5 also goes to
// mismatch but comes out as an "invalid type".
Outcome read_uint(od::value& v, std::uint64_t max, std::string_view expected, int depth) {
  std::uint64_t n;
  if (v.get_uint64().get(n) == simdjson::SUCCESS) {
    if (n <= max) return accepted(n);
    return refused(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  }
  // The failed get_uint64 has not consumed the value, so mismatch can still read it to describe
  // it.
  return mismatch(v, expected, depth);
}

Outcome read_string(od::value& v, int depth) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return mismatch(v, "a string", depth);
  if (s.size() > kMaxStringBytes) return refused(too_long(s.size(), kMaxStringBytes, "bytes in a string"));
  // The view points into the parser's buffer, so the text is copied to outlive the parse.
  return accepted(std::string(s));
}

// A sequence argument of at most `max` elements (all counted, even past the
// limit), each read by `take(index, element, out, detail)` as each_element's.
template <class T, class Take>
Outcome read_sequence(od::value& v, int depth, std::size_t max, const char* unit, Take&& take) {
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return mismatch(v, "a sequence", depth);
  std::vector<T> out;
  std::string detail;
  std::size_t count = 0;
  auto e =
      each_element(arr, depth, detail, count, [&](std::size_t i, od::value& el) { return take(i, el, out, detail); });
  // Broken text outranks a refused element, and a refused element outranks the length. An empty
  // array passes all three checks and gives an empty vector.
  if (e) return unreadable(e);
  if (!detail.empty()) return refused(std::move(detail));
  if (count > max) return refused(too_long(count, max, unit));
  return accepted(std::move(out));
}

}  // namespace

Outcome read_bytes_strict(od::value& v, int depth) {
  return read_sequence<std::uint8_t>(v, depth, kMaxBytes, "bytes",
                                     [depth](std::size_t, od::value& el, std::vector<std::uint8_t>& out,
                                             std::string& detail) -> std::optional<simdjson::error_code> {
                                       std::uint64_t n;
                                       if (el.get_uint64().get(n) != simdjson::SUCCESS)
                                         return settle(mismatch(el, "u8", depth + 1), detail);
                                       if (n > 255) {
                                         // SUCCESS is still returned after this, since the text
                                         // itself is well formed. The non-empty detail is what
                                         // makes each_element read the remaining elements through.
                                         detail = fmt::format("invalid value: integer `{}`, expected u8", n);
                                       } else if (out.size() < kMaxBytes) {
                                         // Elements past kMaxBytes are still checked as u8 but no
                                         // longer stored, so memory stays bounded while the count
                                         // runs on for the length error.
                                         out.push_back(static_cast<std::uint8_t>(n));
                                       }
                                       return simdjson::SUCCESS;
                                     });
}

namespace {

Outcome read_strings(od::value& v, int depth) {
  return read_sequence<std::string>(v, depth, kMaxStrings, "strings",
                                    [depth](std::size_t i, od::value& el, std::vector<std::string>& out,
                                            std::string& detail) -> std::optional<simdjson::error_code> {
                                      // Unlike bytes, strings past the limit are not checked for
                                      // type: a number there gives the length error.
                                      if (i >= kMaxStrings) return std::nullopt;
                                      Outcome o = read_string(el, depth + 1);
                                      // Only an accepted outcome is sure to hold a string, and
                                      // std::get throws on any other alternative.
                                      if (o.detail.empty() && !o.syntax)
                                        out.push_back(std::move(std::get<std::string>(o.value)));
                                      return settle(std::move(o), detail);
                                    });
}

// An object with any of the three keys, or an array of up to three booleans.
Outcome read_flash_options(od::value& v, int depth) {
  // The order matters: an index here is also the index into flags and seen, and the position in
  // the array form. `[true, false, true]` sets dry_run and ignore_flags.
  static constexpr std::string_view kFields[] = {"dry_run", "allow_flashboot", "ignore_flags"};
  bool flags[3] = {false, false, false};
  std::string detail;
  od::json_type t;
  if (auto e = v.type().get(t)) return unreadable(e);
  // The flags sit one level deeper and read_flag checks no depth itself, so the limit is applied
  // here.
  if (depth + 1 > kMaxDepth) return unreadable(simdjson::DEPTH_ERROR);
  auto read_flag = [&](std::size_t i, od::value& fv) -> simdjson::error_code {
    // flags[i] is written only on success, so flags that are left out stay false, and `{}` or `[]`
    // gives three false flags.
    if (fv.get_bool().get(flags[i]) == simdjson::SUCCESS) return simdjson::SUCCESS;
    return settle(mismatch(fv, "a boolean", depth + 1), detail);
  };
  if (t == od::json_type::object) {
    bool seen[3] = {false, false, false};
    od::object obj;
    if (auto e = v.get_object().get(obj)) return unreadable(e);
    if (auto e = each_field(obj, kFields, seen, depth, detail, read_flag)) return unreadable(e);
  } else if (t == od::json_type::array) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return unreadable(e);
    std::size_t len = 0;
    auto e =
        each_element(arr, depth, detail, len, [&](std::size_t i, od::value& el) -> std::optional<simdjson::error_code> {
          // A fourth element is read through whatever its type and only counted, so `[true, false,
          // true, 1]` is refused for its length of 4.
          if (i >= 3) return std::nullopt;
          return read_flag(i, el);
        });
    if (e) return unreadable(e);
    // An element already refused keeps its own message.
    if (detail.empty() && len > 3) detail = fmt::format("invalid length {}, expected fewer elements in array", len);
  } else {
    // Null ends up here too, as this kind has no null form.
    return mismatch(v, "struct FlashOptions", depth);
  }
  if (!detail.empty()) return refused(std::move(detail));
  return accepted(FlashOptionFlags{flags[0], flags[1], flags[2]});
}

// {"size": u64, "crc": u16, "chip": string, "sha256": string}: the object form
// only; "chip" and "sha256" may be left out or null.
Outcome read_expect(od::value& v, int depth) {
  // Indexes 0 and 1 are the required integers and also index kMax, kExpected and values; 2 and 3
  // are the optional strings. Reordering the names means changing the lambda and the missing-field
  // loop too.
  static constexpr std::string_view kFields[] = {"size", "crc", "chip", "sha256"};
  static constexpr std::uint64_t kMax[] = {UINT64_MAX, 0xFFFF};
  static constexpr std::string_view kExpected[] = {"u64", "u16"};
  od::json_type t;
  if (auto e = v.type().get(t)) return unreadable(e);
  if (t != od::json_type::object) return mismatch(v, "struct Expect", depth);
  if (depth + 1 > kMaxDepth) return unreadable(simdjson::DEPTH_ERROR);
  std::uint64_t values[2] = {0, 0};
  std::optional<std::string> chip;
  std::optional<std::string> sha256;
  bool seen[4] = {false, false, false, false};
  std::string detail;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return unreadable(e);
  auto e = each_field(obj, kFields, seen, depth, detail, [&](std::size_t i, od::value& fv) {
    if (i >= 2) {
      bool null = false;
      if (auto ne = fv.is_null().get(null)) return ne;
      // The optional stays empty, but each_field has already marked the key as seen, so a second
      // "chip" after a null one is still a duplicate.
      if (null) return simdjson::SUCCESS;
      Outcome o = read_string(fv, depth + 1);
      if (o.detail.empty() && !o.syntax) {
        std::string& text = std::get<std::string>(o.value);
        if (i == 2) {
          chip = std::move(text);
        } else if (std::string hex; tv::normalize_sha256(text, hex)) {
          sha256 = std::move(hex);
        } else {
          // Replacing the accepted outcome lets settle below report this like any other refusal.
          // It also ends the life of the string `text` refers to.
          o = refused("invalid value: `sha256` must be 64 hexadecimal digits");
        }
      }
      return settle(std::move(o), detail);
    }
    Outcome o = read_uint(fv, kMax[i], kExpected[i], depth + 1);
    if (o.detail.empty() && !o.syntax) values[i] = std::get<std::uint64_t>(o.value);
    return settle(std::move(o), detail);
  });
  if (e) return unreadable(e);
  if (!detail.empty()) return refused(std::move(detail));
  // Presence is judged by seen, because 0 is a valid size or crc. This runs after the whole object
  // is read, so a bad "crc" is reported before a missing "size", and `{}` names "size".
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) return refused(fmt::format("missing field `{}`", kFields[i]));
  }
  // read_uint has held values[1] to 0xFFFF, so the cast drops no bits.
  return accepted(ExpectFields{values[0], static_cast<std::uint16_t>(values[1]), std::move(chip), std::move(sha256)});
}
}  // namespace

Outcome read(Kind kind, od::value& v, int depth, LiftedArrays& lifted) {
  switch (kind) {
    case Kind::U8:
      return read_uint(v, 0xFF, "u8", depth);
    case Kind::U16:
      return read_uint(v, 0xFFFF, "u16", depth);
    case Kind::U64:
      return read_uint(v, UINT64_MAX, "u64", depth);
    case Kind::OptU16: {
      bool null = false;
      // is_null consumes the value only when it is null, so read_uint can still read a number
      // afterwards.
      if (auto e = v.is_null().get(null)) return unreadable(e);
      if (null) return accepted(std::monostate{});
      return read_uint(v, 0xFFFF, "u16", depth);
    }
    case Kind::String:
      return read_string(v, depth);
    case Kind::Bytes:
      return read_bytes(v, depth, lifted);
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

}  // namespace app_lib::args::detail
