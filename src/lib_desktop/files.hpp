#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace app_lib {

// The most a firmware file may hold. The container's own fields allow far
// more than any memory (16 blocks of up to 4 GiB each, and free bytes after
// them without bound), so the cap is set by what the tool handles elsewhere:
// the same as a file the page reads through the file-system plugin, and eight
// times the largest download.
inline constexpr std::uint64_t kMaxFirmwareBytes = std::uint64_t{64} << 20;

// Reads the whole firmware file: a regular file only, opened without blocking,
// at most kMaxFirmwareBytes. Errors have kind FileRefused and name the path and
// the reason ("Không đọc được file {path}: not a regular file").
tv::Result<std::vector<std::uint8_t>> read_file(const std::string& path);

}  // namespace app_lib
