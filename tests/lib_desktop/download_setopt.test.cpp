// A libcurl that refuses a setting (an older one without the option, for
// instance) fails the download before anything is sent: the guards never
// silently fall away. The test stands in for curl_easy_setopt and refuses one
// option at a time.
#define CURL_DISABLE_TYPECHECK
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <string>

#include "lib_desktop/download.hpp"

namespace {
// The option the stand-in refuses; 0: none.
std::atomic<int> g_refused{0};
}  // namespace

// Found before libcurl's own: the product's calls come here first.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  if (option == g_refused.load()) return CURLE_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = real(curl, option, va_arg(ap, curl_off_t));
  } else {
    // Pointers to objects and to functions travel alike here.
    rc = real(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

namespace {

namespace fs = std::filesystem;

// A port that listens and never accepts: a client that connects shows up as a
// pending connection.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/fw";
  }
  bool knocked() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct RefuseNone {
  ~RefuseNone() { g_refused = 0; }
};

TEST(DownloadSettings, ARefusedSettingFailsClosedBeforeAnythingIsSent) {
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  char tmpl[] = "/tmp/tv-setopt-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  RefuseNone restore;
  struct Case {
    CURLoption option;
    const char* name;
    const char* scheme;
  } cases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https"},
      {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", "https"},
      {CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", "https"},
      {CURLOPT_CAINFO, "CURLOPT_CAINFO", "https"},
      {CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", "http"},
      {CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", "http"},
      {CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", "http"},
      {CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", "http"},
      {CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", "http"},
      {CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " over " + c.scheme);
    Listener server;
    app_lib::DownloadOptions opt;
    opt.ca_file = dir / "authority.pem";  // only read once connected
    opt.connect_timeout_ms = 2000;
    opt.stall_timeout_ms = 500;
    app_lib::FirmwareFolder folder(dir);
    g_refused = c.option;
    auto r = app_lib::download_mva_url(server.url(c.scheme), opt, folder);
    g_refused = 0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("HTTP download fail: libcurl refused ") + c.name + ": " +
                             curl_easy_strerror(CURLE_UNKNOWN_OPTION));
    EXPECT_FALSE(server.knocked()) << "a connection went out";
    EXPECT_FALSE(folder.path());
  }
  fs::remove_all(dir);
}

}  // namespace
