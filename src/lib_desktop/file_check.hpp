#pragma once
// The firmware file as a flash reads it, judged before any USB traffic, and
// what was found on disk, so that a refusal can say it beside what the
// technician confirmed. The window's flash and the CLI judge files alike.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mva/mva.hpp"
#include "proto/events.hpp"
#include "proto/expect.hpp"

namespace app_lib {

struct CheckedFile {
  std::vector<std::uint8_t> bytes;
  mva::Mva model;
};

// Size, CRC and version of `bytes`, of which `model` is the parse.
proto::FoundFile found_in(std::span<const std::uint8_t> bytes, const mva::Mva& model);

// Reads the file at `path` and judges it: it reads, it parses, it is the
// `expect`ed one (when given) and its stored CRC matches. `found` learns what
// was on disk whatever the verdict: size, CRC and version, or why it could not
// be read or parsed.
tv::Result<CheckedFile> check_file(const std::string& path, const std::optional<proto::Expect>& expect,
                                   proto::FoundFile& found);

}  // namespace app_lib
