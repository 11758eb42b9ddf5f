#pragma once
// Reads a bootloader chip script (docs/sim-script.md) from JSON text.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sim/boot_chip.hpp"

namespace sim {

tv::Result<BootScript> parse_boot_script(std::string_view json_text);

// The largest script file read.
inline constexpr std::uint64_t kMaxScriptBytes = std::uint64_t{4} << 20;

// Reads and parses a script file: a regular file of at most kMaxScriptBytes,
// opened without blocking (kind FileRefused otherwise).
tv::Result<BootScript> load_boot_script(const std::string& path);

}  // namespace sim
