#include "shell/fs_scope.hpp"

#include <algorithm>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return {};
  out = out.lexically_normal();
  // "/a/b/" and "/a/b" name the same place.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

namespace {

// Component-wise, so "/data/x" does not contain "/data/xy".
bool contains(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

}  // namespace

void FsScope::allow(const fs::path& picked) {
  fs::path canon = canonical_path(picked);
  if (canon.empty() || !canon.is_absolute()) return;
  std::error_code ec;
  const bool directory = fs::is_directory(canon, ec);
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(canon), directory});
}

tv::Result<fs::path> FsScope::check(const fs::path& path) const {
  const std::string shown = path.string();
  if (path.empty() || !path.is_absolute()) return tv::err("path must be absolute: " + shown);
  fs::path canon = canonical_path(path);
  if (canon.empty()) return tv::err("forbidden path: " + shown);
  std::lock_guard lock(mutex_);
  const bool allowed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.directory ? contains(e.path, canon) : e.path == canon;
  });
  if (!allowed) return tv::err("forbidden path: " + shown + " (not picked in a dialog)");
  return canon;
}

}  // namespace shell
