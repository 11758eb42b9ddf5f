/*
 * Passes the picked path through three gates, the scope's grant, the open and a check of the
 * opened descriptor, and returns an error at the first that fails.
 */
#include "shell/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/messages.hpp"

namespace shell {

tv::Result<tv::Fd> open_production_log(const FsScope& scope, const std::string& path) {
  auto where = scope.grant(path);
  if (!where) return tv::err(tv::ErrorKind::Invalid, std::string(tv::msg::kLogNotPicked));
  // A FIFO without a reader must not hang the station's start.
  Opened opened = scope.open(*where, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
  if (opened.error != 0) {
    return tv::err(tv::ErrorKind::Output, tv::msg::log_write_failed(std::generic_category().message(opened.error)));
  }
  struct stat st {};
  // Checked on the descriptor, not the path, so the answer holds for the very file that was
  // opened.
  if (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return tv::err(tv::ErrorKind::Output, tv::msg::log_write_failed("it is not a regular file"));
  // Only the open needed O_NONBLOCK; the other status flags, O_APPEND among them, are written back
  // unchanged.
  const int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tv::err(tv::ErrorKind::Output, tv::msg::log_write_failed(std::generic_category().message(errno)));
  }
  return std::move(opened.fd);
}

}  // namespace shell
