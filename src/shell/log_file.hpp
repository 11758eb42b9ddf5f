#pragma once
// The station's production log, opened for the back end: only a file the user
// picked in the save dialog, reached beneath the picked place without
// following links, opened without blocking, and only when it is (or becomes)
// a regular file, since every line is synced to the disk.
#include <string>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "shell/fs_scope.hpp"

namespace shell {

// Opened for appending, created (mode 0644 less the umask) when missing.
// Refused: a path the scope does not grant (msg::kLogNotPicked), anything
// but a regular file, and every open failure (msg::log_write_failed).
tv::Result<tv::Fd> open_production_log(const FsScope& scope, const std::string& path);

}  // namespace shell
