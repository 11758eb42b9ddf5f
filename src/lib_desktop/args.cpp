// Argument errors read "invalid args `{key}` for command `{command}`: {detail}".
// Text that is not one well-formed JSON value gives
// "invalid args for command `{command}`: {the reader's message}".
#include "lib_desktop/args.hpp"

#include <algorithm>
#include <iterator>

#include "common/messages.hpp"
#include "lib_desktop/args_reader.hpp"

namespace app_lib::args {

namespace {

using namespace detail;

// A refused argument is the caller's mistake, never the device's.
tv::Error arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  return tv::err(tv::ErrorKind::Invalid, tv::msg::invalid_arg(command, key, detail));
}

tv::Error args_error(std::string_view command, std::string_view detail) {
  return tv::err(tv::ErrorKind::Invalid, tv::msg::invalid_args(command, detail));
}

// A document that is not an object holds no arguments, but is still read
// through: "[1,]" is refused like any other broken text.
simdjson::error_code skip_document(od::document& doc, od::json_type top) {
  switch (top) {
    case od::json_type::array: {
      od::array arr;
      if (auto e = doc.get_array().get(arr)) return e;
      return skip_elements(arr, 1);  // each element at depth 2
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
Outcome read_bulk_as_array(Kind kind, const std::vector<std::uint8_t>& bytes, Road road) {
  // Wrapped in an object: the reader takes member values, not a root value.
  std::string text = "{\"v\":[";
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(text), "{},", b);
  if (!bytes.empty()) text.pop_back();
  text += "]}";
  simdjson::padded_string padded(text);
  LiftedArrays lifted;
  if (road == Road::Lifted) lifted = lift_byte_arrays(padded.data(), padded.size());
  od::parser parser;
  od::document doc;
  od::value v;
  if (auto e = parser.iterate(padded).get(doc)) return unreadable(e);
  if (auto e = doc.find_field("v").get(v)) return unreadable(e);
  return read(kind, v, 2, lifted);
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

tv::Result<std::vector<Value>> decode(std::string_view command, std::span<const ArgDef> defs, const Payload& payload) {
  return detail::decode(command, defs, payload, Road::Lifted);
}

tv::Result<std::vector<Value>> detail::decode(std::string_view command, std::span<const ArgDef> defs,
                                              const Payload& payload, Road road) {
  std::vector<Value> out(defs.size());
  if (payload.raw != nullptr) {
    if (defs.empty()) return out;  // nothing to read: the bytes are not looked at
    const char* key = defs[0].key;
    return arg_error(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
  }
  auto syntax_error = [&](simdjson::error_code e) { return args_error(command, simdjson::error_message(e)); };
  const std::string_view text = blank(payload.json) ? std::string_view("{}") : payload.json;
  // Checked before the reader allocates: its index costs several times the text.
  if (text.size() > kMaxJsonText) {
    return args_error(command,
                      fmt::format("{} bytes of JSON arguments, more than the {} accepted", text.size(), kMaxJsonText));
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
        slots[i] = read_bulk_as_array(defs[i].kind, it->second, road);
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
  LiftedArrays lifted;
  if (road == Road::Lifted) lifted = lift_byte_arrays(padded.data(), padded.size());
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
      Outcome o = read(defs[i].kind, v, 2, lifted);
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
      if (optional_kind(defs[i].kind)) continue;
      return arg_error(command, defs[i].key, fmt::format("command {} missing required key {}", command, defs[i].key));
    }
    if (!slots[i]->detail.empty()) return arg_error(command, defs[i].key, slots[i]->detail);
    out[i] = std::move(slots[i]->value);
  }
  return out;
}

}  // namespace app_lib::args
