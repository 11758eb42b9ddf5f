// The firmware reader takes paths from the page and the command line: only a
// regular file within the cap is read, and nothing it is pointed at can block
// it or fill memory.
#include "lib_desktop/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/input_file.hpp"
#include "common/messages.hpp"
#include "mva_builder.hpp"

namespace {

namespace fs = std::filesystem;

// A sparse file of `size` bytes: no disk space, and no memory unless it is read.
std::string sparse_file(const std::string& name, std::uint64_t size) {
  const std::string path = tvtest::temp_path(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

// A listening Unix socket at `path`, open while the returned descriptor is.
int unix_socket(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

TEST(FirmwareReader, RefusesWhatIsNotARegularFileWithinTheCap) {
  const std::string fifo = tvtest::temp_path("files-fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer, ever
  const std::string dir = tvtest::temp_path("files-dir");
  fs::create_directories(dir);
  const std::string sock = tvtest::temp_path("files-sock");
  const int listening = unix_socket(sock);
  const std::string over = sparse_file("files-over.mva", app_lib::kMaxFirmwareBytes + 1);
  const std::string not_regular(tv::msg::kNotRegularFile);

  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {fifo, not_regular},     {"/dev/zero", not_regular}, {"/dev/urandom", not_regular},
      {dir, "Is a directory"}, {sock, not_regular},        {over, "larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    auto r = app_lib::read_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.kind(), tv::ErrorKind::FileRefused) << c.path;
    EXPECT_EQ(r.error(), tv::msg::file_unreadable(c.path, c.reason));
  }
  ::close(listening);
}

TEST(FirmwareReader, AFileAtTheCapPassesTheGuard) {
  const std::string at_cap = sparse_file("files-at-cap.mva", app_lib::kMaxFirmwareBytes);
  auto fd = tv::open_regular(at_cap, app_lib::kMaxFirmwareBytes);
  ASSERT_TRUE(fd.ok()) << fd.error();
  // The descriptor reads blocking again, as the reader expects.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  ::unlink(at_cap.c_str());
}

TEST(FirmwareReader, TheCapHoldsWhileReading) {
  // Checked at open, the file then turns out longer than the cap allows.
  const std::string path = tvtest::temp_path("files-grows.mva");
  tvtest::write_file(path, std::vector<std::uint8_t>(10000, 0x4d));
  auto fd = tv::open_regular(path, 10000);
  ASSERT_TRUE(fd.ok()) << fd.error();
  tvtest::write_file(path, std::vector<std::uint8_t>(10001, 0x4d));
  auto r = tv::read_to_end(fd->get(), 10000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), tv::ErrorKind::FileRefused);
  EXPECT_EQ(r.error(), tv::msg::larger_than(10000));
}

}  // namespace
