/*
 * Turns JSON text into a BootScript, stopping at the first fault and naming the place where it
 * sits. Small readers each check one JSON shape and return a value or an error; from_json()
 * composes them, handing down a `where` path such as faults[2].unplug that ends up in the message.
 * Optional keys are read only when present, so an absent key leaves the field at its default.
 * parse_boot_script() prefixes the errors with "sim script: ", and load_boot_script() feeds it the
 * contents of a file.
 */
#include "sim/sim_script.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace sim {

namespace {

using json = nlohmann::json;

// Every reader returns its value or the text of the first fault. Nothing here
// throws: a bad script is the user's input, not a crash of the tool.
tv::Error bad(std::string text) {
  return tv::err(std::move(text));
}

// The JSON library stores a literal without sign or fraction as unsigned, so 7 passes while -7,
// 7.0 and "7" are refused. Without the type test, get() would silently convert -7 to a huge
// number.
tv::Result<std::uint64_t> uint_of(const json& v, const std::string& where) {
  if (!v.is_number_unsigned()) return bad(fmt::format("{}: expected an unsigned integer", where));
  return v.get<std::uint64_t>();
}

// The range is tested on the full 64-bit value before the cast; casting first would turn 256 into
// 0 and accept it.
tv::Result<std::uint8_t> byte_of(const json& v, const std::string& where) {
  TV_ASSIGN_OR_RETURN(const std::uint64_t n, uint_of(v, where));
  if (n > 255) return bad(fmt::format("{}: {} is not a byte", where, n));
  return static_cast<std::uint8_t>(n);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes written as two hex digits each, separated by white space; nullopt at
// the first token that is not such a byte.
std::optional<std::vector<std::uint8_t>> hex_bytes(const std::string& text) {
  // Empty or blank text yields an empty vector, not nullopt, so a caller that needs a certain
  // count must test the size itself.
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < text.size();) {
    if (is_space(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::uint8_t b = 0;
    auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, b, 16);
    // from_chars may stop early and still succeed: "5g" gives 5 with ptr on the g, hence the test
    // of ptr. The length test refuses "5" and "005", which would otherwise parse as 5.
    if (end - at != 2 || ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    out.push_back(b);
    at = end;
  }
  return out;
}

// Four bytes, as [85, 85, 0, 0] or as the text "55 55 00 00".
tv::Result<std::array<std::uint8_t, 4>> flags_of(const json& v, const std::string& where) {
  std::array<std::uint8_t, 4> out{};
  if (v.is_array()) {
    if (v.size() != 4) return bad(fmt::format("{}: expected 4 bytes", where));
    for (std::size_t i = 0; i < 4; ++i) {
      TV_ASSIGN_OR_RETURN(out[i], byte_of(v[i], where));
    }
    return out;
  }
  if (v.is_string()) {
    const auto bytes = hex_bytes(v.get_ref<const std::string&>());
    // The null test comes first, since an empty optional has no size to ask for; the count then
    // guards the copy into the fixed array.
    if (!bytes || bytes->size() != 4)
      return bad(fmt::format("{}: expected four hex bytes like \"55 55 55 00\"", where));
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  return bad(fmt::format("{}: expected four bytes", where));
}

// Refuses any member outside `keys`, so a misspelt optional key such as "falt" is reported and not
// silently ignored. Passing also proves that `obj` is an object, which fault_of() and from_json()
// rely on before they look up keys.
tv::Status only_keys(const json& obj, std::initializer_list<const char*> keys, const std::string& where) {
  if (!obj.is_object()) return bad(fmt::format("{}: expected an object", where));
  for (const auto& [k, _] : obj.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    if (!known) return bad(fmt::format("{}: unknown key \"{}\"", where, k));
  }
  return {};
}

// Takes a negative number, kept as given even if no name below has it, or one of the names: -7 and
// "timeout" both give -7.
tv::Result<int> error_code(const json& v) {
  // True for signed and unsigned alike. A literal such as 5 is stored as unsigned and refused by
  // the first test; the second keeps the cast to int from changing the value.
  if (v.is_number_integer()) {
    // libusb codes are negative; 0 would be a "fault" that succeeds.
    if (v.is_number_unsigned() || v.get<std::int64_t>() < std::numeric_limits<int>::min())
      return bad(fmt::format("fault.error: {} is not a libusb error code", v.dump()));
    return static_cast<int>(v.get<std::int64_t>());
  }
  if (!v.is_string()) return bad("fault.error: expected a name or a libusb code");
  const auto& name = v.get_ref<const std::string&>();
  static const std::pair<const char*, int> names[] = {{"io", -1},   {"access", -3},      {"no_device", -4},
                                                      {"busy", -6}, {"timeout", -7},     {"overflow", -8},
                                                      {"pipe", -9}, {"interrupted", -10}};
  for (const auto& [n, code] : names) {
    if (name == n) return code;
  }
  return bad(fmt::format("fault.error: unknown error \"{}\"", name));
}

tv::Result<bool> bool_of(const json& v, const std::string& where) {
  if (!v.is_boolean()) return bad(fmt::format("{}: expected true or false", where));
  return v.get<bool>();
}

// Any number of bytes, as [0, 85] or as the text "00 55".
tv::Result<std::vector<std::uint8_t>> bytes_of(const json& v, const std::string& where) {
  std::vector<std::uint8_t> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      TV_ASSIGN_OR_RETURN(const std::uint8_t b, byte_of(e, where));
      out.push_back(b);
    }
    return out;
  }
  if (!v.is_string()) return bad(fmt::format("{}: expected bytes as an array or hex text like \"00 55\"", where));
  auto bytes = hex_bytes(v.get_ref<const std::string&>());
  if (!bytes) return bad(fmt::format("{}: expected hex bytes like \"00 55\"", where));
  return std::move(*bytes);
}

// A BASIC reply and an acknowledgement are given alike: their main value alone
// (`key`, read by `read`), or an object of it, a reply `length` other than the
// usual, and raw `bytes` instead of the usual answer.
template <class Reply, class Member, class Read>
tv::Result<Reply> reply_of(const json& v, const std::string& where, const char* key, Member Reply::*member, Read read) {
  Reply r;
  // Anything but an object is taken as the main value: for an acknowledgement, 85 and {"byte": 85}
  // give the same reply. An array reaches `read` too, which is how [85, 85, 0, 0] works as bare
  // flags.
  if (!v.is_object()) {
    TV_ASSIGN_OR_RETURN(r.*member, read(v, where));
    return r;
  }
  TV_TRY(only_keys(v, {key, "length", "bytes"}, where));
  if (v.contains(key)) {
    TV_ASSIGN_OR_RETURN(r.*member, read(v[key], where + "." + key));
  }
  if (v.contains("length")) {
    TV_ASSIGN_OR_RETURN(r.length, uint_of(v["length"], where + ".length"));
  }
  if (v.contains("bytes")) {
    TV_ASSIGN_OR_RETURN(r.bytes, bytes_of(v["bytes"], where + ".bytes"));
  }
  return r;
}

tv::Result<BootScript::BasicReply> basic_reply(const json& v, const std::string& where) {
  return reply_of(v, where, "flags", &BootScript::BasicReply::flags, flags_of);
}

tv::Result<BootScript::Ack> ack_of(const json& v, const std::string& where) {
  return reply_of(v, where, "byte", &BootScript::Ack::byte, byte_of);
}

tv::Result<BootScript::Fault> fault_of(const json& f, const std::string& where) {
  TV_TRY(only_keys(f, {"transfer", "error", "unplug"}, where));
  // The lookups go through a const json, where operator[] on a missing key is undefined behaviour
  // and not an insertion, so each follows a contains() test.
  if (!f.contains("transfer")) return bad(fmt::format("{}: \"transfer\" is required", where));
  BootScript::Fault fault;
  TV_ASSIGN_OR_RETURN(fault.transfer, uint_of(f["transfer"], where + ".transfer"));
  if (f.contains("error")) {
    TV_ASSIGN_OR_RETURN(fault.code, error_code(f["error"]));
  }
  if (f.contains("unplug")) {
    TV_ASSIGN_OR_RETURN(fault.unplug, bool_of(f["unplug"], where + ".unplug"));
  }
  return fault;
}

tv::Result<std::chrono::milliseconds> delay_of(const json& v, const std::string& where) {
  TV_ASSIGN_OR_RETURN(const std::uint64_t ms, uint_of(v, where));
  // Anything longer than a day is a typo, and would overflow the clock's nanoseconds.
  constexpr std::uint64_t kDayMs = 24ull * 60 * 60 * 1000;
  // The limit is 86,400,000 ms, itself allowed, and is tested on the unsigned value before it
  // becomes a signed duration.
  if (ms > kDayMs) return bad(fmt::format("{}: {} ms is more than a day", where, ms));
  return std::chrono::milliseconds(ms);
}

// The array at `key`, each element read by `read` and named "key[i]".
template <class T, class Read>
tv::Status list_of(const json& j, const char* key, std::vector<T>& out, Read read) {
  // An absent key is no error and leaves `out` as it was.
  if (!j.contains(key)) return {};
  const json& list = j[key];
  if (!list.is_array()) return bad(fmt::format("{}: expected an array", key));
  for (std::size_t i = 0; i < list.size(); ++i) {
    TV_ASSIGN_OR_RETURN(T item, read(list[i], fmt::format("{}[{}]", key, i)));
    // Items read before a fault stay in `out`; from_json() then returns the error and its
    // half-filled script is dropped.
    out.push_back(std::move(item));
  }
  return {};
}

tv::Result<std::string> port_of(const json& v, const std::string& where) {
  // The type test must come first: get<std::string>() throws on a value that is not a string.
  // port_numbers() only judges the text; the string itself is what gets returned.
  if (!v.is_string() || !port_numbers(v.get<std::string>()))
    return bad(fmt::format("{}: expected a port path on bus 1 such as \"1-4\"", where));
  return v.get<std::string>();
}

tv::Result<BootScript::Arrival> arrival_of(const json& v, const std::string& where) {
  if (!v.is_object()) return bad(fmt::format("{}: expected an object", where));
  TV_TRY(only_keys(v, {"at_ms", "port", "serial", "in_bootloader"}, where));
  if (!v.contains("at_ms") || !v.contains("port"))
    return bad(fmt::format("{}: \"at_ms\" and \"port\" are required", where));
  BootScript::Arrival a;
  TV_ASSIGN_OR_RETURN(a.at, delay_of(v["at_ms"], where + ".at_ms"));
  TV_ASSIGN_OR_RETURN(a.port, port_of(v["port"], where + ".port"));
  if (v.contains("serial")) {
    if (!v["serial"].is_string()) return bad(fmt::format("{}.serial: expected a string", where));
    a.serial = v["serial"].get<std::string>();
  }
  if (v.contains("in_bootloader")) {
    TV_ASSIGN_OR_RETURN(a.in_bootloader, bool_of(v["in_bootloader"], where + ".in_bootloader"));
  }
  return a;
}

tv::Result<BootScript::Removal> removal_of(const json& v, const std::string& where) {
  if (!v.is_object()) return bad(fmt::format("{}: expected an object", where));
  TV_TRY(only_keys(v, {"at_ms", "port"}, where));
  if (!v.contains("at_ms") || !v.contains("port"))
    return bad(fmt::format("{}: \"at_ms\" and \"port\" are required", where));
  BootScript::Removal r;
  TV_ASSIGN_OR_RETURN(r.at, delay_of(v["at_ms"], where + ".at_ms"));
  TV_ASSIGN_OR_RETURN(r.port, port_of(v["port"], where + ".port"));
  return r;
}

tv::Result<BootScript> from_json(const json& j) {
  // The allowed keys are listed here and read further down, so a new setting needs both: a key
  // absent from the list is refused as unknown. "comment" is accepted and never read, which leaves
  // room for notes in a script.
  TV_TRY(only_keys(j,
                   {"basic", "acks", "fault", "cancel_at_transfer", "product", "appears_after_reset", "appear_delay_ms",
                    "return_delay_ms", "comment", "iface", "faults", "cancel_at_check", "port", "controller",
                    "in_bootloader", "arrivals", "removals"},
                   "script"));
  BootScript s;
  TV_TRY(list_of(j, "basic", s.basic, basic_reply));
  if (j.contains("acks")) {
    const json& a = j["acks"];
    if (!a.is_object()) return bad("acks: expected an object keyed by chunk number");
    for (const auto& [key, v] : a.items()) {
      const std::string where = fmt::format("acks[\"{}\"]", key);
      // JSON object keys are strings, so the number is parsed from text. With only digits let
      // through, the from_chars() below can fail only on overflow: "18446744073709551616", one
      // above the 64-bit maximum, is refused and does not wrap.
      if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos)
        return bad(fmt::format("{}: the key must be a chunk number", where));
      std::uint64_t chunk = 0;
      auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), chunk);
      if (ec != std::errc() || ptr != key.data() + key.size())
        return bad(fmt::format("{}: the chunk number is too large", where));
      TV_ASSIGN_OR_RETURN(s.acks[chunk], ack_of(v, where));
    }
  }
  // The single "fault" and the list "faults" land in separate fields, and a script may give both.
  if (j.contains("fault")) {
    TV_ASSIGN_OR_RETURN(s.fault, fault_of(j["fault"], "fault"));
  }
  if (j.contains("cancel_at_transfer")) {
    TV_ASSIGN_OR_RETURN(s.cancel_at_transfer, uint_of(j["cancel_at_transfer"], "cancel_at_transfer"));
  }
  TV_TRY(list_of(j, "faults", s.faults, fault_of));
  // Entries keep the order of the file; nothing here sorts them by at_ms or pairs a removal with
  // an arrival.
  TV_TRY(list_of(j, "arrivals", s.arrivals, arrival_of));
  TV_TRY(list_of(j, "removals", s.removals, removal_of));
  if (j.contains("cancel_at_check")) {
    TV_ASSIGN_OR_RETURN(const std::uint64_t at, uint_of(j["cancel_at_check"], "cancel_at_check"));
    if (at == 0) return bad("cancel_at_check: checks are counted from 1");
    s.cancel_at_check = at;
  }
  if (j.contains("iface")) {
    TV_ASSIGN_OR_RETURN(s.iface, byte_of(j["iface"], "iface"));
  }
  if (j.contains("port")) {
    if (!j["port"].is_string() || j["port"].get<std::string>().empty())
      return bad("port: expected a port path such as \"1-3\"");
    s.port = j["port"].get<std::string>();
  }
  if (j.contains("product")) {
    if (!j["product"].is_string()) return bad("product: expected a string");
    s.product = j["product"].get<std::string>();
  }
  if (j.contains("controller")) {
    const json& c = j["controller"];
    if (!c.is_object()) return bad("controller: expected an object");
    TV_TRY(only_keys(c, {"manufacturer", "product", "serial"}, "controller"));
    // The first entry spells out std::pair, which fixes the element type for the braced entries
    // after it. Each holds a pointer into `s`, so the loop writes the script's own fields.
    for (const auto& [key, field] : {std::pair{"manufacturer", &s.controller.manufacturer},
                                     {"product", &s.controller.product},
                                     {"serial", &s.controller.serial}}) {
      if (!c.contains(key)) continue;
      if (!c[key].is_string()) return bad(fmt::format("controller.{}: expected a string", key));
      *field = c[key].get<std::string>();
    }
  }
  if (j.contains("appears_after_reset")) {
    TV_ASSIGN_OR_RETURN(s.appears_after_reset, bool_of(j["appears_after_reset"], "appears_after_reset"));
  }
  if (j.contains("in_bootloader")) {
    TV_ASSIGN_OR_RETURN(s.in_bootloader, bool_of(j["in_bootloader"], "in_bootloader"));
  }
  for (const auto& [key, field] :
       {std::pair{"appear_delay_ms", &s.appear_delay}, {"return_delay_ms", &s.return_delay}}) {
    if (j.contains(key)) {
      TV_ASSIGN_OR_RETURN(*field, delay_of(j[key], key));
    }
  }
  return s;
}

}  // namespace

tv::Result<BootScript> parse_boot_script(std::string_view text) {
  // The last argument turns exceptions off: a syntax error then gives a discarded value, tested
  // before use, where the default would throw.
  const json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return tv::err("sim script: not valid JSON");
  auto s = from_json(j);
  if (!s) return tv::err("sim script: " + s.error());
  return s;
}

tv::Result<BootScript> load_boot_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tv::err(fmt::format("sim script: cannot read {}", path));
  std::ostringstream ss;
  // An empty file opens fine and fails later: the stream yields no text, which the parser reports
  // as not valid JSON.
  ss << in.rdbuf();
  return parse_boot_script(ss.str());
}

}  // namespace sim
