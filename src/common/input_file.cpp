#include "common/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/messages.hpp"

namespace tv {
namespace {

Error refused(std::string reason) {
  return err(ErrorKind::FileRefused, std::move(reason));
}

Error os_error(int e) {
  return refused(std::generic_category().message(e));
}

Status judge(const struct stat& st, std::uint64_t cap) {
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return refused(std::string(msg::kNotRegularFile));
  if (static_cast<std::uint64_t>(st.st_size) > cap) return refused(msg::larger_than(cap));
  return {};
}

}  // namespace

Status check_regular(int fd, std::uint64_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  TV_TRY(judge(st, cap));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return {};
}

Result<Fd> open_regular(const std::string& path, std::uint64_t cap) {
  // Judged by name first, so a device node is never opened at all; then again
  // on what was opened, in case the name was swapped in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  TV_TRY(judge(st, cap));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  TV_TRY(check_regular(fd.get(), cap));
  return fd;
}

Result<std::vector<std::uint8_t>> read_to_end(int fd, std::uint64_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  // Sized once from the file; a file that grows meanwhile is probed with a
  // small buffer rather than the vector doubled: an 8 MiB file must not
  // briefly cost 24 MiB.
  const auto expected = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(expected < cap ? expected : cap));
  std::size_t got = 0;
  for (;;) {
    std::uint8_t probe[4096];
    const bool at_end = got == data.size();
    std::uint8_t* dst = at_end ? probe : data.data() + got;
    const std::size_t room = at_end ? sizeof probe : data.size() - got;
    const ssize_t n = ::read(fd, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (got + static_cast<std::size_t>(n) > cap) return refused(msg::larger_than(cap));
    if (at_end) data.insert(data.end(), probe, probe + n);
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::vector<std::uint8_t>> read_regular(const std::string& path, std::uint64_t cap) {
  TV_ASSIGN_OR_RETURN(const Fd fd, open_regular(path, cap));
  return read_to_end(fd.get(), cap);
}

}  // namespace tv
