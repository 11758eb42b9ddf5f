#include "sim/sim_script.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {

namespace {

using json = nlohmann::json;

struct Bad {
  std::string text;
};

[[noreturn]] void fail(std::string text) {
  throw Bad{std::move(text)};
}

std::uint64_t uint_of(const json& v, const std::string& where) {
  if (!v.is_number_unsigned()) fail(fmt::format("{}: expected an unsigned integer", where));
  return v.get<std::uint64_t>();
}

std::uint8_t byte_of(const json& v, const std::string& where) {
  const auto n = uint_of(v, where);
  if (n > 255) fail(fmt::format("{}: {} is not a byte", where, n));
  return static_cast<std::uint8_t>(n);
}

// Four bytes, as [85, 85, 0, 0] or as the text "55 55 00 00".
std::array<std::uint8_t, 4> flags_of(const json& v, const std::string& where) {
  std::array<std::uint8_t, 4> out{};
  if (v.is_array()) {
    if (v.size() != 4) fail(fmt::format("{}: expected 4 bytes", where));
    for (std::size_t i = 0; i < 4; ++i) out[i] = byte_of(v[i], where);
    return out;
  }
  if (v.is_string()) {
    std::istringstream in(v.get<std::string>());
    std::string tok;
    std::size_t i = 0;
    while (in >> tok) {
      if (i == 4 || tok.size() != 2 || tok.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        fail(fmt::format("{}: expected four hex bytes like \"55 55 55 00\"", where));
      out[i++] = static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16));
    }
    if (i != 4) fail(fmt::format("{}: expected four hex bytes like \"55 55 55 00\"", where));
    return out;
  }
  fail(fmt::format("{}: expected four bytes", where));
}

void only_keys(const json& obj, std::initializer_list<const char*> keys, const std::string& where) {
  if (!obj.is_object()) fail(fmt::format("{}: expected an object", where));
  for (const auto& [k, _] : obj.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    if (!known) fail(fmt::format("{}: unknown key \"{}\"", where, k));
  }
}

int error_code(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (!v.is_string()) fail("fault.error: expected a name or a libusb code");
  const auto name = v.get<std::string>();
  static const std::pair<const char*, int> names[] = {{"io", -1},   {"access", -3},      {"no_device", -4},
                                                      {"busy", -6}, {"timeout", -7},     {"overflow", -8},
                                                      {"pipe", -9}, {"interrupted", -10}};
  for (const auto& [n, code] : names) {
    if (name == n) return code;
  }
  fail(fmt::format("fault.error: unknown error \"{}\"", name));
}

// Any number of bytes, as [0, 85] or as the text "00 55".
std::vector<std::uint8_t> bytes_of(const json& v, const std::string& where) {
  std::vector<std::uint8_t> out;
  if (v.is_array()) {
    for (const auto& b : v) out.push_back(byte_of(b, where));
    return out;
  }
  if (!v.is_string()) fail(fmt::format("{}: expected bytes as an array or hex text like \"00 55\"", where));
  const std::string& text = v.get_ref<const std::string&>();
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    unsigned value = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + std::min(text.size(), i + 2);
    auto [end, ec] = std::from_chars(first, last, value, 16);
    if (ec != std::errc() || end != last || last - first != 2)
      fail(fmt::format("{}: expected hex bytes like \"00 55\"", where));
    out.push_back(static_cast<std::uint8_t>(value));
    i += 2;
  }
  return out;
}

BootScript::Fault fault_entry(const json& f, const std::string& where) {
  only_keys(f, {"transfer", "error", "unplug"}, where);
  if (!f.contains("transfer")) fail(fmt::format("{}: \"transfer\" is required", where));
  BootScript::Fault fault;
  fault.transfer = uint_of(f["transfer"], where + ".transfer");
  if (f.contains("error")) fault.code = error_code(f["error"]);
  if (f.contains("unplug")) {
    if (!f["unplug"].is_boolean()) fail(fmt::format("{}.unplug: expected true or false", where));
    fault.unplug = f["unplug"].get<bool>();
  }
  return fault;
}

BootScript from_json(const json& j) {
  only_keys(j,
            {"basic", "acks", "fault", "cancel_at_transfer", "product", "appears_after_reset", "appear_delay_ms",
             "return_delay_ms", "comment", "iface", "faults", "cancel_at_check"},
            "script");
  BootScript s;
  if (j.contains("basic")) {
    const json& b = j["basic"];
    if (!b.is_array()) fail("basic: expected an array");
    for (std::size_t i = 0; i < b.size(); ++i) {
      const std::string where = fmt::format("basic[{}]", i);
      BootScript::BasicReply r;
      if (b[i].is_object()) {
        only_keys(b[i], {"flags", "length", "bytes"}, where);
        if (b[i].contains("flags")) r.flags = flags_of(b[i]["flags"], where + ".flags");
        if (b[i].contains("length")) r.length = uint_of(b[i]["length"], where + ".length");
        if (b[i].contains("bytes")) r.bytes = bytes_of(b[i]["bytes"], where + ".bytes");
      } else {
        r.flags = flags_of(b[i], where);
      }
      s.basic.push_back(r);
    }
  }
  if (j.contains("acks")) {
    const json& a = j["acks"];
    if (!a.is_object()) fail("acks: expected an object keyed by chunk number");
    for (const auto& [key, v] : a.items()) {
      const std::string where = fmt::format("acks[\"{}\"]", key);
      if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos)
        fail(fmt::format("{}: the key must be a chunk number", where));
      BootScript::Ack ack;
      if (v.is_object()) {
        only_keys(v, {"byte", "length", "bytes"}, where);
        if (v.contains("byte")) ack.byte = byte_of(v["byte"], where + ".byte");
        if (v.contains("length")) ack.length = uint_of(v["length"], where + ".length");
        if (v.contains("bytes")) ack.bytes = bytes_of(v["bytes"], where + ".bytes");
      } else {
        ack.byte = byte_of(v, where);
      }
      s.acks[std::stoull(key)] = ack;
    }
  }
  if (j.contains("fault")) {
    const json& f = j["fault"];
    only_keys(f, {"transfer", "error", "unplug"}, "fault");
    if (!f.contains("transfer")) fail("fault: \"transfer\" is required");
    BootScript::Fault fault;
    fault.transfer = uint_of(f["transfer"], "fault.transfer");
    if (f.contains("error")) fault.code = error_code(f["error"]);
    if (f.contains("unplug")) {
      if (!f["unplug"].is_boolean()) fail("fault.unplug: expected true or false");
      fault.unplug = f["unplug"].get<bool>();
    }
    s.fault = fault;
  }
  if (j.contains("cancel_at_transfer")) s.cancel_at_transfer = uint_of(j["cancel_at_transfer"], "cancel_at_transfer");
  if (j.contains("faults")) {
    const json& list = j["faults"];
    if (!list.is_array()) fail("faults: expected an array");
    for (std::size_t i = 0; i < list.size(); ++i)
      s.faults.push_back(fault_entry(list[i], fmt::format("faults[{}]", i)));
  }
  if (j.contains("cancel_at_check")) {
    s.cancel_at_check = uint_of(j["cancel_at_check"], "cancel_at_check");
    if (*s.cancel_at_check == 0) fail("cancel_at_check: checks are counted from 1");
  }
  if (j.contains("iface")) s.iface = byte_of(j["iface"], "iface");
  if (j.contains("product")) {
    if (!j["product"].is_string()) fail("product: expected a string");
    s.product = j["product"].get<std::string>();
  }
  if (j.contains("appears_after_reset")) {
    if (!j["appears_after_reset"].is_boolean()) fail("appears_after_reset: expected true or false");
    s.appears_after_reset = j["appears_after_reset"].get<bool>();
  }
  if (j.contains("appear_delay_ms"))
    s.appear_delay = std::chrono::milliseconds(uint_of(j["appear_delay_ms"], "appear_delay_ms"));
  if (j.contains("return_delay_ms"))
    s.return_delay = std::chrono::milliseconds(uint_of(j["return_delay_ms"], "return_delay_ms"));
  return s;
}

}  // namespace

tv::Result<BootScript> parse_boot_script(std::string_view text) {
  const json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return tv::err("sim script: not valid JSON");
  try {
    return from_json(j);
  } catch (const Bad& b) {
    return tv::err("sim script: " + b.text);
  }
}

tv::Result<BootScript> load_boot_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tv::err(fmt::format("sim script: cannot read {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_boot_script(ss.str());
}

}  // namespace sim
