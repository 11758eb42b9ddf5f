// Firmware download against a real HTTP server on loopback, and the temporary file.
#include "lib_desktop/download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace fs = std::filesystem;
using app_lib::DownloadOptions;
using namespace std::chrono_literals;

namespace {

// What the server does with one request.
struct Reply {
  std::string head;               // status line and headers, without the blank line
  std::string body;               // sent after the blank line
  bool hang_before_head = false;  // read the request, then send nothing
  bool hang_after_body = false;   // send head and body, then keep the socket open silently
  // A drip: `head` goes out verbatim, then `piece` again and again, virtual time
  // moving by `every` after each until `until` has passed. Past that the pieces
  // keep coming without time moving, so only the client's limits can end it.
  std::string piece{};
  tv::Duration every{0};
  tv::Duration until{0};
};

// One-connection-at-a-time HTTP/1.1 server on 127.0.0.1, just enough for curl.
class LoopbackServer {
 public:
  // While it hangs or drips, the server moves `clock` on, as real time would.
  LoopbackServer(std::function<Reply(const std::string& path)> handler, tv::VirtualClock& clock)
      : handler_(std::move(handler)), clock_(clock) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe(stop_pipe_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    char c = 1;
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  // Waits for fd to be readable; false when the test is over.
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }
  // Real pause of `ms`; false when the test is over.
  bool pause(int ms) {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  // Silence until the client hangs up, with virtual time ticking slowly enough
  // (50 ms per 10 ms) that a short stall limit trips long before the 30 s rate floor.
  void hang(int fd) {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      int n = ::poll(p, 2, 10);
      if (n < 0) continue;
      if (p[1].revents & POLLIN) return;
      if (p[0].revents != 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
      if (n == 0) clock_.advance(std::chrono::milliseconds(50));
    }
  }
  void drip(int fd, const Reply& rep) {
    if (!send_all(fd, rep.head)) return;
    const tv::Duration start = clock_.now();
    // Guard: a client without limits gets a failure after 30 s instead of a hang.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (!send_all(fd, rep.piece)) return;
      if (clock_.now() - start < rep.until) clock_.advance(rep.every);
      if (!pause(5)) return;
    }
  }
  bool send_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return false;  // the client stopped reading: fine
      done += static_cast<size_t>(w);
    }
    return true;
  }
  void serve() {
    while (wait_readable(listen_fd_)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
      }
      auto sp1 = req.find(' ');
      auto sp2 = req.find(' ', sp1 + 1);
      Reply rep = handler_(sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1));
      if (!rep.piece.empty()) {
        drip(fd, rep);
      } else {
        if (!rep.hang_before_head) {
          send_all(fd, rep.head + "\r\nConnection: close\r\n\r\n");
          send_all(fd, rep.body);
        }
        if (rep.hang_before_head || rep.hang_after_body) hang(fd);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  std::function<Reply(const std::string&)> handler_;
  tv::VirtualClock& clock_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string pattern(size_t n) {
  static const std::string all = [] {
    std::string s(10u << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return s;
  }();
  return all.substr(0, n);
}

std::string ok_head(size_t len) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len);
}

// A route table shared by the cases below.
Reply route(const std::string& path) {
  if (path == "/64") return {ok_head(64), pattern(64)};
  if (path == "/63") return {ok_head(63), pattern(63)};
  if (path == "/10mib") return {ok_head(10u << 20), pattern(10u << 20)};
  if (path == "/8mib") return {ok_head(8u << 20), pattern(8u << 20)};
  // Without Content-Length the body ends when the connection closes.
  if (path == "/nolength") return {"HTTP/1.1 200 OK", pattern(1000)};
  if (path == "/empty") return {ok_head(0), ""};
  if (path == "/missing") return {"HTTP/1.1 404 Not Found\r\nContent-Length: 9", "not found"};
  if (path == "/error") return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100", pattern(100)};
  if (path == "/redirect") return {"HTTP/1.1 302 Found\r\nLocation: /64\r\nContent-Length: 0", ""};
  if (path == "/to-file") return {"HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0", ""};
  if (path == "/loop") return {"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0", ""};
  if (path == "/not-modified") return {"HTTP/1.1 304 Not Modified", ""};
  if (path == "/stall") return {"", "", true};
  if (path == "/stall-body") return {ok_head(1000), pattern(100), false, true};
  if (path == "/cut") return {ok_head(1000), pattern(100)};
  if (path == "/4mib") return {ok_head(4u << 20), pattern(4u << 20)};
  // A byte every 20 s, or a header line every 10 s: alive, never stalled, never done.
  if (path == "/drip-body") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "", false, false, "x", 20s, 100s};
  }
  if (path == "/drip-headers") return {"HTTP/1.1 200 OK\r\n", "", false, false, "X-Drip: 1\r\n", 10s, 100s};
  return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""};
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy from the environment must not take loopback traffic elsewhere.
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
    char tmpl[] = "/tmp/tv-download-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    folder_.emplace(dir_);
    opt_.stall_timeout_ms = 300;
    opt_.connect_timeout_ms = 2000;
    opt_.clock = &clock_;
  }
  void TearDown() override {
    folder_.reset();
    fs::remove_all(dir_);
  }
  // The private folder, made by a first (empty) store when there is none yet.
  fs::path folder() {
    if (!folder_->path()) {
      EXPECT_TRUE(folder_->store(nullptr, 0).ok());
    }
    return *folder_->path();
  }
  fs::path file() { return folder() / "cloud_firmware.mva"; }
  void put_earlier_file() { std::ofstream(file(), std::ios::binary) << "earlier"; }
  tv::Result<std::string> download(const std::string& url) { return download(url, opt_); }
  tv::Result<std::string> download(const std::string& url, const DownloadOptions& opt) {
    return app_lib::download_mva_url(url, opt, *folder_);
  }

  fs::path dir_;
  std::optional<app_lib::FirmwareFolder> folder_;
  DownloadOptions opt_;
  tv::VirtualClock clock_;
  LoopbackServer server_{route, clock_};
};

TEST_F(DownloadTest, StoresTheBodyCutAtEightMebibytes) {
  struct Case {
    const char* path;
    size_t expect_len;
  } cases[] = {
      {"/64", 64}, {"/nolength", 1000}, {"/redirect", 64}, {"/8mib", 8u << 20}, {"/10mib", 8u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = download(server_.url(c.path));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, file().string());
    EXPECT_EQ(read_all(file()), pattern(c.expect_len));
  }
  // The temporary sibling never stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(DownloadTest, SendsTheTwoRequestHeaders) {
  ASSERT_TRUE(download(server_.url("/64")).ok());
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("GET /64 HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nUser-Agent: TonvaleSuite/1.0\r\n"), std::string::npos) << reqs[0];
}

TEST_F(DownloadTest, FailuresLeaveTheEarlierFileAlone) {
  // A port that was just free and is closed again: nothing listens there.
  std::string refused;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/fw";
    ::close(fd);
  }
  struct Case {
    std::string url;
    std::string expect;  // exact text, or a prefix when it ends with ": "
  } cases[] = {
      {server_.url("/63"), "firmware tải về quá ngắn (63 byte) — có thể không phải file MVA"},
      {server_.url("/empty"), "firmware tải về quá ngắn (0 byte) — có thể không phải file MVA"},
      {server_.url("/missing"), "HTTP 404 khi tải firmware từ cloud"},
      {server_.url("/error"), "HTTP 500 khi tải firmware từ cloud"},
      {server_.url("/not-modified"), "HTTP 304 khi tải firmware từ cloud"},
      {server_.url("/to-file"), "HTTP download fail: "},
      {server_.url("/loop"), "HTTP download fail: "},
      {"file:///etc/hostname", "HTTP download fail: "},
      {"ftp://127.0.0.1/fw.mva", "HTTP download fail: "},
      {"http://[::1", "HTTP download fail: "},
      {"", "HTTP download fail: "},
      // Cut at the NUL, the URL would name a good file: it must not be fetched.
      {server_.url("/64") + std::string(1, '\0') + "/elsewhere", "HTTP download fail: the URL holds a NUL character"},
      {refused, "HTTP download fail: "},
      {server_.url("/stall"), "HTTP download fail: "},
      {server_.url("/stall-body"), "đọc body fail: "},
      {server_.url("/cut"), "đọc body fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    put_earlier_file();
    auto r = download(c.url);
    ASSERT_FALSE(r.ok());
    if (c.expect.size() >= 2 && c.expect.compare(c.expect.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.expect.size()) << "the client's own text follows";
    } else {
      EXPECT_EQ(r.error(), c.expect);
    }
    EXPECT_EQ(read_all(file()), "earlier");
  }
}

TEST_F(DownloadTest, ASlowServerIsCutOffByTheDeadlineOrTheRateFloor) {
  const std::string slower = "HTTP download fail: download slower than 1024 bytes/s after 30 s";
  // Virtual time moves with the body: exactly 2 KiB/s, above the floor, 4 MiB to go.
  auto steady = [this](const app_lib::DownloadProgress& p) {
    auto due = std::chrono::duration_cast<tv::Duration>(std::chrono::duration<double>(p.received / 2048.0));
    if (due > p.elapsed) clock_.advance(due - p.elapsed);
    return true;
  };
  int calls = 0;
  auto cancel = [&calls](const app_lib::DownloadProgress&) { return ++calls < 3; };
  struct Case {
    const char* path;
    std::function<bool(const app_lib::DownloadProgress&)> progress;
    std::string expect;
  } cases[] = {
      {"/drip-body", nullptr, slower},
      {"/drip-headers", nullptr, slower},
      {"/4mib", steady, "HTTP download fail: download took longer than 600 s"},
      {"/stall-body", cancel, "Download cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    put_earlier_file();
    clock_.advance(1h);  // the limits count from the download's start, not the clock's origin
    DownloadOptions opt = opt_;
    opt.stall_timeout_ms = 3600000;
    opt.on_progress = c.progress;
    auto r = download(server_.url(c.path), opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expect);
    EXPECT_EQ(read_all(file()), "earlier");
  }
  EXPECT_EQ(calls, 3);
}

// Writes past `bytes` fail with EFBIG (SIGXFSZ ignored) while this lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(DownloadTest, AFailedWriteAnswersTheSystemsTextAloneAndKeepsTheEarlierFile) {
  const std::string body = pattern(64);
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  struct Case {
    const char* what;
    bool directory_at_name;  // else an earlier file, and writes cut at 16 bytes
    std::string expect;
  } cases[] = {
      {"a directory squats on the name", true, "Is a directory"},
      {"the file size limit is hit", false, "File too large"},
  };
  for (const auto& c : cases) {
    for (bool download : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (download ? " (download)" : " (save)"));
      fs::remove_all(file());
      if (c.directory_at_name) {
        fs::create_directory(file());
      } else {
        put_earlier_file();
      }
      tv::Result<std::string> r = tv::err("not run");
      {
        std::optional<FileSizeLimit> limit;
        if (!c.directory_at_name) limit.emplace(16);
        r = download ? this->download(server_.url("/64")) : app_lib::save_temp_mva(bytes, *folder_);
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expect);
      if (!c.directory_at_name) {
        EXPECT_EQ(read_all(file()), "earlier");
      }
      // The temporary sibling never stays behind.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
    }
  }
}

TEST(ContentLengthReserve, FollowsTheHeaderWithinLimits) {
  struct Case {
    std::optional<std::string_view> value;
    size_t expect;
  } cases[] = {
      {std::nullopt, 524288},
      {"", 524288},
      {"100", 100},
      {"+100", 100},
      {"0", 0},
      {"8388608", 8388608},
      {"8388609", 8388608},
      {"18446744073709551615", 8388608},
      {"18446744073709551616", 524288},  // too large to represent
      {"-1", 524288},
      {"+", 524288},
      {"12ab", 524288},
      {"1 2", 524288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "absent");
    EXPECT_EQ(app_lib::reserve_for_content_length(c.value), c.expect);
  }
}

}  // namespace
