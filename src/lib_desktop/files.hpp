#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace app_lib {

// Reads the whole file; the error names the path and the system's reason.
tv::Result<std::vector<std::uint8_t>> read_file(const std::string& path);

}  // namespace app_lib
