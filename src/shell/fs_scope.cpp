/*
 * Keeps the places the user picked as open directory handles and opens files relative to them.
 * allow resolves a pick, puts it through check_pick and stores an entry; grant matches a requested
 * path against the entries by name, without touching the disk, and returns a handle with a
 * relative path; open_beneath does the actual open. Entries are added and not removed, so a handle
 * number from grant stays valid as long as the scope lives. mutex_ guards the entries.
 */
#include "shell/fs_scope.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace shell {

namespace fs = std::filesystem;

namespace {

// Opens a directory only to walk through it or to hold it, never to read it.
#ifdef O_PATH
constexpr int kHandle = O_PATH;
#else
// Without O_PATH the open needs read permission on the directory, and a file in its place fails
// with ENOTDIR.
constexpr int kHandle = O_RDONLY | O_DIRECTORY;
#endif

Opened open_at(int at, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {Fd(), errno};
  return {Fd(fd), 0};
}

// An O_PATH open with O_NOFOLLOW hands back the link itself instead of failing.
void refuse_link(Opened& opened) {
  struct stat st;
  if (opened.error) return;
  if (::fstat(opened.fd.get(), &st) != 0) {
    opened = {Fd(), errno};
  } else if (S_ISLNK(st.st_mode)) {
    // The assignment also closes the descriptor of the link.
    opened = {Fd(), ELOOP};
  }
}

#if defined(__linux__) && defined(SYS_openat2)
Opened openat2_beneath(int base, std::string_view rel, int flags, mode_t mode) {
  // Zeroed, because the kernel rejects a request with stray values in fields it does not expect.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT.
  if ((flags & O_CREAT) != 0) how.mode = mode;
  // Leaving the base fails with EXDEV and a link with ELOOP, the same codes the walk returns.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // An empty path would fail with ENOENT; "." names the base directory.
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {Fd(), errno};
  Opened opened{Fd(static_cast<int>(fd)), 0};
  refuse_link(opened);
  return opened;
}
#endif

// The root counts as a component: "/a/b/" gives "/", "a", "b".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") out.push_back(part.string());
  }
  return out;
}

// `path` below (or at) the directory `dir`, as a relative path; both lexically normal.
std::optional<std::string> below(const fs::path& dir, const fs::path& path) {
  // Whole components are compared, so "/a/bc" is not below "/a/b". "/a/b/c/d" below "/a/b" gives
  // "c/d", and the directory itself gives an empty string, which is a match, unlike nullopt.
  const auto d = components(dir), p = components(path);
  if (p.size() < d.size() || !std::equal(d.begin(), d.end(), p.begin())) return std::nullopt;
  std::string rel;
  for (auto it = p.begin() + static_cast<std::ptrdiff_t>(d.size()); it != p.end(); ++it) {
    if (*it == "..") return std::nullopt;  // cannot stay after lexical normalising, but never pass one on
    if (!rel.empty()) rel += '/';
    rel += *it;
  }
  return rel;
}

// Lexically normal, and "/a/b/" the same as "/a/b".
fs::path tidy(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // A trailing slash leaves an empty file name, and parent_path then just strips the slash. The
  // root must be left alone.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

}  // namespace

// For "a/b/c" it opens "a" below the base, "b" below "a", and then "c" with the caller's flags.
// Each step starts from a descriptor already held, so renaming a level in the meantime cannot
// redirect the rest.
Opened open_beneath_walk(int base, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == "..") return {Fd(), EXDEV};
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return open_at(base, ".", flags);

  Fd dir;
  int at = base;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Opened step = open_at(at, parts[i], kHandle | O_NOFOLLOW);
    if (step.error == ENOTDIR || step.error == ELOOP) {
      // Report a link as a link whichever way this system refuses it.
      struct stat st;
      // This look by name just picks the error code; the step is refused whatever it finds.
      if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) step.error = ELOOP;
    }
    if (step.error) return step;
    struct stat st;
    if (::fstat(step.fd.get(), &st) != 0) return {Fd(), errno};
    // With O_PATH the open of a link succeeds, so it is caught here.
    if (S_ISLNK(st.st_mode)) return {Fd(), ELOOP};
    if (!S_ISDIR(st.st_mode)) return {Fd(), ENOTDIR};
    // Closes the level above, after the next one has been opened from it.
    dir = std::move(step.fd);
    at = dir.get();
  }
  Opened last = open_at(at, parts.back(), flags | O_NOFOLLOW, mode);
  // With O_DIRECTORY in the flags, a link can fail as ENOTDIR; it is reported as ELOOP, as for the
  // levels above.
  if (last.error == ENOTDIR) {
    struct stat st;
    if (::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) last.error = ELOOP;
  }
  refuse_link(last);
  return last;
}

Opened open_beneath(int base, std::string_view rel, int flags, Resolver how, mode_t mode) {
#if defined(__linux__) && defined(SYS_openat2)
  if (how == Resolver::best) {
    Opened opened = openat2_beneath(base, rel, flags, mode);
    // Just a kernel without the call leads to the walk. Any other error is the answer, so a
    // refusal is not tried a second way.
    if (opened.error != ENOSYS) return opened;
  }
#else
  (void)how;
#endif
  return open_beneath_walk(base, rel, flags, mode);
}

fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return {};
  return tidy(out);
}

namespace {

// The account's home folder, not $HOME: the environment is not ours to trust.
fs::path account_home() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  // The name points into `buf`; the returned path copies it before the buffer goes.
  return found->pw_dir;
}

}  // namespace

FsScope::FsScope(Resolver how, fs::path home) : how_(how) {
  if (home.empty()) home = account_home();
  // Made canonical because check_pick compares it with canonical picks. If it stays empty, just
  // the root is refused.
  if (!home.empty()) home_ = canonical_path(home);
}

tv::Status FsScope::check_pick(const fs::path& picked) const {
  const fs::path canon = canonical_path(picked);
  // A path that cannot be resolved passes here, but allow grants nothing for it.
  if (canon.empty()) return {};
  const std::string shown = canon.string();
  if (canon == canon.root_path()) {
    return tv::err(
        tv::ErrorKind::FileRefused,
        "The whole file system (" + shown + ") cannot be opened: choose the folder that holds the firmware files.");
  }
  // Asks whether the home folder lies at or below the pick. With home "/home/u", picking "/home"
  // goes on to be refused, while "/home/u/fw" returns here.
  if (home_.empty() || !below(canon, home_)) return {};
  if (canon == home_) {
    return tv::err(tv::ErrorKind::FileRefused,
                   "Your whole home folder (" + shown +
                       ") cannot be opened: choose the folder inside it that holds the firmware files.");
  }
  return tv::err(
      tv::ErrorKind::FileRefused,
      shown + " holds your home folder and cannot be opened: choose the folder that holds the firmware files.");
}

void FsScope::allow(const fs::path& picked) {
  if (picked.native().find('\0') != std::string::npos || !picked.is_absolute()) return;
  const fs::path canon = canonical_path(picked);
  if (canon.empty() || !canon.is_absolute()) return;
  // Tests the resolved path, so a link to the home folder is refused like the folder itself.
  if (!check_pick(canon)) return;

  Entry entry;
  entry.names.push_back(tidy(picked));
  // The page may use either name: if "/tmp/fw" links to "/data/fw", a request below either one
  // matches.
  if (canon != entry.names.front()) entry.names.push_back(canon);
  // The handle is taken now, through the links resolved now; later requests
  // never walk the picked path by name again.
  Fd dir(::open(canon.c_str(), kHandle | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    entry.directory = true;
    entry.handle = std::move(dir);
  } else {
    // Not a directory that can be opened: a file, or a save name that does not exist yet. The
    // parent is held instead, and the leaf limits the grant to that one name.
    if (!canon.has_filename() || canon == canon.root_path()) return;
    Fd parent(::open(canon.parent_path().c_str(), kHandle | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return;
    entry.directory = false;
    entry.handle = std::move(parent);
    entry.leaf = canon.filename().string();
  }
  std::lock_guard lock(mutex_);
  // Picking the same place again must not cost another handle.
  const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.directory == entry.directory && e.names == entry.names;
  });
  // For a repeated pick, `entry` closes its new handle when it goes out of scope.
  if (!known) entries_.push_back(std::move(entry));
}

tv::Result<Granted> FsScope::grant(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return tv::err(std::string(kNulInPath));
  const std::string shown(path);
  const fs::path requested(shown);
  if (path.empty() || !requested.is_absolute()) return tv::err("path must be absolute: " + shown);
  // ".." is folded before matching, so "/a/b/../c" is looked up as "/a/c" and cannot climb out of
  // a granted "/a/b".
  const fs::path normal = requested.lexically_normal();
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    for (const fs::path& name : entry.names) {
      if (entry.directory) {
        // The handle number is lent: the entry still owns it, and the receiver must not close it.
        if (auto rel = below(name, normal)) return Granted{entry.handle.get(), std::move(*rel)};
      } else if (components(name) == components(normal)) {
        return Granted{entry.handle.get(), entry.leaf};
      }
    }
  }
  return tv::err("forbidden path: " + shown + " (not picked in a dialog)");
}

}  // namespace shell
