#pragma once
// The paths the page may reach through the file-system plugin: empty at start,
// grown by what the user picks in a dialog, never saved.
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/result.hpp"

namespace shell {

class FsScope {
 public:
  // A picked directory grants itself and everything below it; a picked file
  // grants that file only. Paths are canonicalised first.
  void allow(const std::filesystem::path& picked);

  // The canonical form of `path` (symbolic links and ".." resolved, a missing
  // tail normalised), or an error when it is relative or outside the scope.
  tv::Result<std::filesystem::path> check(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::filesystem::path path;
    bool directory;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Symbolic links and ".." resolved as far as the path exists; the rest is
// normalised lexically. Empty on failure.
std::filesystem::path canonical_path(const std::filesystem::path& path);

}  // namespace shell
