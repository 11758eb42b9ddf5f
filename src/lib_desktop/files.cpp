#include "lib_desktop/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/messages.hpp"

namespace app_lib {
namespace {

tv::Error io_error(const std::string& path, int e) {
  return tv::err(tv::ErrorKind::FileRefused, tv::msg::file_unreadable(path, std::strerror(e)));
}

}  // namespace

tv::Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return io_error(path, e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return io_error(path, EISDIR);
  }
  // Sized once from fstat; files that grow while read (pipes, /proc) still work.
  std::vector<std::uint8_t> data(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t got = 0;
  for (;;) {
    // At the expected end, probe with a small buffer instead of growing the
    // vector: an 8 MiB file must not briefly cost 24 MiB.
    std::uint8_t probe[4096];
    const bool at_end = got == data.size();
    std::uint8_t* dst = at_end ? probe : data.data() + got;
    const std::size_t room = at_end ? sizeof probe : data.size() - got;
    ssize_t n = ::read(fd, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return io_error(path, e);
    }
    if (n == 0) break;
    if (at_end) data.insert(data.end(), probe, probe + n);
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

}  // namespace app_lib
