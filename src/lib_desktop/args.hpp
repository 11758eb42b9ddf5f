#pragma once
// Decoding of a command's arguments from the page's payload, in table order,
// with the page-visible error texts. Byte arrays go straight into bytes: an
// 8 MiB firmware image never becomes a tree of millions of JSON values.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace app_lib::args {

enum class Kind {
  U8,
  U16,
  U64,
  String,
  Bytes,    // array of integers 0..255
  Strings,  // array of strings
  OptU16,   // u16, null or absent
  FlashOptions,
  OptExpect,  // {"size": u64, "crc": u16, "chip": optional string}, null or absent
};

struct ArgDef {
  const char* key;
  Kind kind;
};

struct FlashOptionFlags {
  bool dry_run = false;
  bool allow_flashboot = false;
  bool ignore_flags = false;
};

// The file a flash expects to find: size and computed CRC as inspected, and
// the chip's name when the page confirmed it.
struct ExpectFields {
  std::uint64_t size = 0;
  std::uint16_t crc = 0;
  std::optional<std::string> chip;
  std::optional<std::string> sha256;  // lower-case, as read in either case
};

// One decoded argument. Integers of every width are held as u64 (range-checked);
// an absent optional is std::monostate.
using Value = std::variant<std::monostate, std::uint64_t, std::string, std::vector<std::uint8_t>,
                           std::vector<std::string>, FlashOptionFlags, ExpectFields>;

// Limits on what one call may ask the back end to hold. The largest legitimate
// payload is a firmware image of 8 MiB written as a JSON array (at most four
// characters per byte); the reader's index costs several times the text, so
// larger text is refused before it is read.
inline constexpr std::size_t kMaxJsonText = 40u << 20;
inline constexpr std::size_t kMaxBytes = 16u << 20;        // one bytes argument, JSON or bulk
inline constexpr std::size_t kMaxStrings = 4096;           // entries of a strings argument
inline constexpr std::size_t kMaxStringBytes = 64u << 10;  // one string (a path, a URL, a device key)

// What the page sent: JSON text (normally an object), or raw bytes instead.
struct Payload {
  std::string_view json = "{}";
  const std::vector<std::uint8_t>* raw = nullptr;
  // Bytes arguments already expanded by the bridge; taken (moved out) by key.
  std::map<std::string, std::vector<std::uint8_t>>* bulk = nullptr;
};

// The values in def order, or the first failing argument's error text:
// "invalid args `{key}` for command `{command}`: {detail}".
tv::Result<std::vector<Value>> decode(std::string_view command, std::span<const ArgDef> defs, const Payload& payload);

}  // namespace app_lib::args
