#pragma once
// The argument reader against nlohmann's strict parser, on any text: both
// accept the same texts (ours may also refuse BOMs and deep nesting), and each
// argument kind decodes exactly what the reference reads under that key.
// Shared by the libFuzzer target and a mutation test in the unit suite.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib_desktop/args.hpp"

namespace argsfuzz {

namespace detail {

using app_lib::args::ArgDef;
using app_lib::args::Kind;
using nlohmann::json;

inline bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Bracket nesting outside strings (only meaningful for text the reference accepts).
inline int nesting(std::string_view s) {
  int depth = 0, max = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') max = std::max(max, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return max;
}

inline bool is_u(const json& v, std::uint64_t max) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= max;
}

// Whether the reference value under `key` is one the kind accepts.
inline bool acceptable(Kind kind, const json& doc, const char* key) {
  const bool has = doc.is_object() && doc.contains(key);
  if (kind == Kind::OptU16) return !has || doc[key].is_null() || is_u(doc[key], 0xFFFF);
  if (!has) return false;
  const json& v = doc[key];
  switch (kind) {
    case Kind::U8:
      return is_u(v, 0xFF);
    case Kind::String:
      return v.is_string() && v.get_ref<const std::string&>().size() <= app_lib::args::kMaxStringBytes;
    case Kind::Bytes:
      return v.is_array() && v.size() <= app_lib::args::kMaxBytes &&
             std::all_of(v.begin(), v.end(), [](const json& e) { return is_u(e, 0xFF); });
    case Kind::Strings:
      return v.is_array() && v.size() <= app_lib::args::kMaxStrings &&
             std::all_of(v.begin(), v.end(), [](const json& e) {
               return e.is_string() && e.get_ref<const std::string&>().size() <= app_lib::args::kMaxStringBytes;
             });
    default:
      return false;
  }
}

inline bool same_value(Kind kind, const json& doc, const char* key, const app_lib::args::Value& got) {
  switch (kind) {
    case Kind::U8:
      return std::get<std::uint64_t>(got) == doc[key].get<std::uint64_t>();
    case Kind::OptU16:
      if (!doc.is_object() || !doc.contains(key) || doc[key].is_null())
        return std::holds_alternative<std::monostate>(got);
      return std::get<std::uint64_t>(got) == doc[key].get<std::uint64_t>();
    case Kind::String:
      return std::get<std::string>(got) == doc[key].get<std::string>();
    case Kind::Bytes:
      return std::get<std::vector<std::uint8_t>>(got) == doc[key].get<std::vector<std::uint8_t>>();
    case Kind::Strings:
      return std::get<std::vector<std::string>>(got) == doc[key].get<std::vector<std::string>>();
    default:
      return true;
  }
}

}  // namespace detail

// Empty when the property holds for `text`, else what broke it.
inline std::string check_decode(std::string_view text) {
  using namespace detail;
  static constexpr std::array<ArgDef, 6> kDefs = {{{"bus", Kind::U8},
                                                   {"path", Kind::String},
                                                   {"data", Kind::Bytes},
                                                   {"known", Kind::Strings},
                                                   {"vendorId", Kind::OptU16},
                                                   {"options", Kind::FlashOptions}}};
  static constexpr std::string_view kSyntax = "invalid args for command `fuzz`: ";

  const std::string_view reference_text = blank(text) ? std::string_view("{}") : text;
  const json doc = json::parse(reference_text.begin(), reference_text.end(), nullptr, false);
  const bool valid = !doc.is_discarded();
  // Refusals the reference does not make, by choice: a byte order mark,
  // nesting past the reader's limit of 64 levels, and anything after a NUL
  // byte (where the reference stops reading).
  const bool may_refuse = reference_text.substr(0, 3) == "\xEF\xBB\xBF" || nesting(reference_text) >= 64 ||
                          reference_text.find('\0') != std::string_view::npos;

  for (const ArgDef& def : kDefs) {
    app_lib::args::Payload p;
    p.json = text;
    auto r = app_lib::args::decode("fuzz", std::span<const ArgDef>(&def, 1), p);
    const bool syntax = !r.ok() && r.error().substr(0, kSyntax.size()) == kSyntax;
    if (syntax && valid && !may_refuse) return fmt::format("`{}`: refused valid text: {}", def.key, r.error());
    if (!syntax && !valid) return fmt::format("`{}`: accepted text the reference refuses", def.key);
    if (syntax || def.kind == Kind::FlashOptions) continue;
    const bool expect_ok = acceptable(def.kind, doc, def.key);
    if (r.ok() != expect_ok)
      return fmt::format("`{}`: {} where the reference reads {}", def.key, r.ok() ? "accepted" : r.error(),
                         doc.is_object() && doc.contains(def.key) ? doc[def.key].dump() : "nothing");
    if (r.ok() && !same_value(def.kind, doc, def.key, (*r)[0]))
      return fmt::format("`{}`: decoded a value other than {}", def.key, doc[def.key].dump());
  }
  return {};
}

}  // namespace argsfuzz
