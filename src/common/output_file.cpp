#include "common/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tv {
namespace {

std::string reason(int e) {
  return std::generic_category().message(e);
}

Result<OutputKind> kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return OutputKind::Regular;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return OutputKind::Stream;
  if (S_ISDIR(st.st_mode)) return err(ErrorKind::Invalid, reason(EISDIR));
  // A block device holds a file system or a disk: a log written over it destroys both.
  return err(ErrorKind::Invalid, "not a regular file, FIFO or character device");
}

}  // namespace

Result<OutputKind> output_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return kind_of(st);
  const int e = errno;
  if (e != ENOENT) return err(ErrorKind::Invalid, reason(e));
  if (::lstat(path.c_str(), &st) == 0) return err(ErrorKind::Invalid, "a symbolic link to nothing");
  return OutputKind::Missing;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  const bool has_a = ::stat(a.c_str(), &sa) == 0, has_b = ::stat(b.c_str(), &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a != has_b) return false;
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
  return ea || eb ? a == b : ca == cb;
}

Result<std::shared_ptr<OutputFile>> OutputFile::open(std::string what, const std::string& path, OutputMode mode) {
  auto refuse = [&](const std::string& why) {
    return err(ErrorKind::Invalid, fmt::format("cannot write the {} {}: {}", what, path, why));
  };
  auto kind = output_kind(path);
  if (!kind) return refuse(kind.error());
  // Non-blocking: a FIFO without a reader fails with ENXIO instead of waiting for one.
  int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode == OutputMode::Append) flags |= O_APPEND;
  // A missing name is created here and now, never through whatever appeared there meanwhile.
  if (*kind == OutputKind::Missing) flags |= O_CREAT | O_EXCL;
  Fd fd(::open(path.c_str(), flags, 0666));
  if (!fd) {
    const int e = errno;
    if (e == ENXIO && *kind == OutputKind::Stream) return refuse("no program is reading from it");
    return refuse(reason(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(reason(errno));
  auto opened = kind_of(st);
  if (!opened) return refuse(opened.error());
  if (*opened == OutputKind::Regular) {
    // Truncated only now that it is known to be a regular file: O_TRUNC would
    // have emptied whatever the name stood for by the time it was opened.
    if (mode == OutputMode::Truncate && ::ftruncate(fd.get(), 0) != 0) return refuse(reason(errno));
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now >= 0) ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  }
  // A stream stays non-blocking: a reader that stops reading is waited for
  // only kStallMs at a time (see write).
  return std::shared_ptr<OutputFile>(
      new OutputFile(std::move(what), path, std::move(fd), *opened == OutputKind::Stream));
}

OutputFile::OutputFile(std::string what, std::string path, Fd fd, bool stream)
    : what_(std::move(what)), path_(std::move(path)), stream_(stream), fd_(std::move(fd)) {}

OutputFile::~OutputFile() {
  (void)close();
}

void OutputFile::fail(const std::string& why) {
  if (!error_) error_ = err(ErrorKind::Output, fmt::format("cannot write the {} {}: {}", what_, path_, why));
}

void OutputFile::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (error_ || !fd_) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && stream_) {
      pollfd p{fd_.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, kStallMs);
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready == 0) return fail(fmt::format("nothing was read from it for {} ms", kStallMs));
    }
    return fail(reason(errno));
  }
}

Status OutputFile::close() {
  std::lock_guard lock(mu_);
  if (fd_) {
    // On a regular file a full disk or a failing one may show only here.
    if (!stream_ && ::fsync(fd_.get()) != 0 && errno != EINVAL) fail(reason(errno));
    if (::close(fd_.release()) != 0 && errno != EINTR) fail(reason(errno));
  }
  if (error_) return *error_;
  return {};
}

Status OutputFile::status() const {
  std::lock_guard lock(mu_);
  if (error_) return *error_;
  return {};
}

}  // namespace tv
