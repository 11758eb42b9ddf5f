// tonvale-cli download --output against a one-shot HTTP server on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cli_run.hpp"

namespace {

namespace fs = std::filesystem;

// Answers one request with `body`, then stops.
class OneShotServer {
 public:
  explicit OneShotServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fw.mva"; }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  std::string body_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(CliDownload, OutputFileLeavesTheSharedTemporaryFileAlone) {
  const fs::path tmp = tvtest::temp_path("cli-download-tmp");
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const std::string out = (tmp.parent_path() / "cli-download-out.mva").string();
  fs::remove(out);
  const std::string body(5000, 'M');
  OneShotServer server(body);
  auto r =
      tvtest::run_cli("--json download " + server.url() + " --output " + out, "cli-download", "TMPDIR=" + tmp.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tvtest::slurp(out), body);
  const auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["path"], out);
  EXPECT_EQ(doc["bytes"], body.size());
  EXPECT_NE(r.err.find("5000 bytes in "), std::string::npos) << r.err;
  // Neither the shared file nor the private download directory is left behind.
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A device node or FIFO named by --output is written through and stays what it
// is; only a regular file or a missing name is replaced.
TEST(CliDownload, DevicesAndFifosAreWrittenThroughNeverReplaced) {
  const fs::path tmp = tvtest::temp_path("cli-download-special");
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const std::string body(5000, 'M');
  const auto run = [&](const std::string& output) {
    OneShotServer server(body);
    return tvtest::run_cli("--json download " + server.url() + " --output " + output, "cli-download-special",
                           "TMPDIR=" + tmp.string());
  };

  // A FIFO with a reader: opened without blocking first, so it is there when the download is written.
  const std::string fifo = (tmp / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reading = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  std::string got;
  std::thread reader([&] {
    for (;;) {
      pollfd p{reading, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return;  // a guard against a hang
      char buf[4096];
      const ssize_t n = ::read(reading, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  });
  auto r = run(fifo);
  reader.join();
  ::close(reading);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(got, body);
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["bytes"], body.size());
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

  // A link to a device is followed to the device, and the link stays.
  const std::string link = (tmp / "null-link").string();
  fs::create_symlink("/dev/null", link);
  r = run(link);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "/dev/null");

  r = run("/dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["path"], "/dev/null");
  EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
  fs::remove_all(tmp);
}

// A regular file behind a link gets the new content; the link stays a link.
TEST(CliDownload, ARegularFileBehindALinkIsReplacedAndTheLinkKept) {
  const fs::path tmp = tvtest::temp_path("cli-download-link");
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const std::string target = (tmp / "fw.mva").string(), link = (tmp / "current.mva").string();
  tvtest::write_file(target, std::vector<std::uint8_t>(100, 0x11));
  fs::create_symlink(target, link);
  const std::string body(5000, 'N');
  OneShotServer server(body);
  auto r = tvtest::run_cli("--json download " + server.url() + " --output " + link, "cli-download-link",
                           "TMPDIR=" + tmp.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(tvtest::slurp(target), body);
  fs::remove_all(tmp);
}

}  // namespace

namespace {

// Without --output the file is the command's answer, so its folder stays: one
// of this run's own, private, never the shared name of old.
TEST(CliDownload, WithoutOutputEachRunKeepsAPrivateFolderOfItsOwn) {
  const fs::path tmp = tvtest::temp_path("cli-download-keep");
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const std::string body(3000, 'K');
  std::string folders[2];
  for (auto& folder : folders) {
    OneShotServer server(body);
    auto r = tvtest::run_cli("--json download " + server.url(), "cli-download-keep", "TMPDIR=" + tmp.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path path = nlohmann::ordered_json::parse(r.out)["path"].get<std::string>();
    EXPECT_EQ(path.filename(), "cloud_firmware.mva");
    EXPECT_EQ(path.parent_path().parent_path(), tmp);
    EXPECT_EQ(tvtest::slurp(path.string()), body);
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    folder = path.parent_path().string();
  }
  EXPECT_NE(folders[0], folders[1]);
  fs::remove_all(tmp);
}

}  // namespace
