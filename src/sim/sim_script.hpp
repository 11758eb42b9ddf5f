#pragma once
// Reads a bootloader chip script (docs/sim-script.md) from JSON text.
#include <string_view>

#include "common/result.hpp"
#include "sim/boot_chip.hpp"

namespace sim {

tv::Result<BootScript> parse_boot_script(std::string_view json_text);

// Reads and parses a script file.
tv::Result<BootScript> load_boot_script(const std::string& path);

}  // namespace sim
