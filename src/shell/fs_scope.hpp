#pragma once
// The paths the page may reach through the file-system plugin: empty at start,
// grown by what the user picks in a dialog, never saved.
//
// A granted path is never reopened by its name: each picked place keeps an
// open directory handle, and everything below it is opened relative to that
// handle without following any symbolic link, so a directory swapped for a
// link between a check and a use cannot lead outside.
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace shell {

using Fd = tv::Fd;

// The result of an open: a descriptor, or the errno value that stopped it.
struct Opened {
  Fd fd;
  int error = 0;
};

enum class Resolver {
  best,  // openat2 confined beneath the handle, the walk where the kernel lacks it
  walk,  // always the component walk
};

// Opens `rel` below the directory handle `base` without following symbolic
// links anywhere on the way; ELOOP when one is met. `rel` is relative, its
// components are joined by '/' and free of "." and ".."; empty names `base`
// itself. `flags` as for openat; O_CLOEXEC is added; `mode` for a file O_CREAT makes.
Opened open_beneath(int base, std::string_view rel, int flags, Resolver how = Resolver::best, mode_t mode = 0);

// The portable fallback: one openat per component, each refusing links.
Opened open_beneath_walk(int base, std::string_view rel, int flags, mode_t mode = 0);

// A path the scope grants: a handle the scope keeps open for its lifetime and
// the relative path below it (as open_beneath takes it).
struct Granted {
  int base;
  std::string rel;
};

class FsScope {
 public:
  // `home`: the user's home folder (empty: the account's, from the password database).
  explicit FsScope(Resolver how = Resolver::best, std::filesystem::path home = {});
  FsScope(const FsScope&) = delete;
  FsScope& operator=(const FsScope&) = delete;

  // Refuses a pick that would put everything in scope at once: the file-system
  // root, the home folder itself, or a folder that holds it. The dialog may
  // have been opened there by the page, so one Enter must not grant it.
  tv::Status check_pick(const std::filesystem::path& picked) const;

  // A picked directory grants itself and everything below it; a picked file
  // grants that file only. Links in the picked path are resolved once, here.
  // A pick check_pick refuses grants nothing.
  void allow(const std::filesystem::path& picked);

  // Where `path` lies, or an error when it holds a NUL, is relative or lies
  // outside the scope. ".." is resolved by name, never through the disk.
  tv::Result<Granted> grant(std::string_view path) const;

  // open_beneath with this scope's resolver.
  Opened open(const Granted& where, int flags, mode_t mode = 0) const {
    return open_beneath(where.base, where.rel, flags, how_, mode);
  }

 private:
  struct Entry {
    std::vector<std::filesystem::path> names;  // as picked and canonical, lexically normal
    bool directory;
    Fd handle;         // the directory itself, or a picked file's parent
    std::string leaf;  // a picked file's name in its parent
  };
  Resolver how_;
  std::filesystem::path home_;  // canonical; empty when unknown
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The answer to a path holding a NUL character, which no file name can: the
// system would cut the name there and reach another file.
inline constexpr std::string_view kNulInPath = "invalid path: contains a NUL character";

// Symbolic links and ".." resolved as far as the path exists; the rest is
// normalised lexically. Empty on failure.
std::filesystem::path canonical_path(const std::filesystem::path& path);

}  // namespace shell
