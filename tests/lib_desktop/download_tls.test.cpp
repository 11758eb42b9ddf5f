// Downloads over TLS against a server on loopback with a certificate of the
// test's own: once on https, every redirect stays on https.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_desktop/download.hpp"

namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1 and its key, the certificate also
// written as the authority file the client trusts.
class TestAuthority {
 public:
  // One key and one certificate play both roles: the certificate is written out as the authority
  // file and also loaded into the server context. The steps depend on each other: the key must
  // exist before it is set on the certificate, and the signature must exist before the PEM is
  // written.
  explicit TestAuthority(const fs::path& pem) : pem_(pem) {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    X509* x = cert_.get();
    // Versions count from zero in the encoding, so 2 means X.509 v3, the version that permits the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour before now to an hour after, so the start cannot lie in the future if
    // clocks differ slightly.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key_.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which lets a client that trusts the PEM file build the
    // chain from this one certificate.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      EXPECT_NE(ext, nullptr);
      // The certificate takes a copy of the extension, so the original still has to be freed here.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, because the signature covers them all.
    // The call returns the signature's length, hence the check for more than zero.
    EXPECT_GT(X509_sign(x, key_.get(), EVP_sha256()), 0);
    FILE* f = std::fopen(pem_.c_str(), "w");
    EXPECT_NE(f, nullptr);
    PEM_write_X509(f, x);
    std::fclose(f);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references to the certificate and key, so the unique_ptr members
    // still release theirs.
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), x), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key_.get()), 1);
  }
  SSL_CTX* server_context() const { return ctx_.get(); }
  const fs::path& pem() const { return pem_; }

 private:
  // One deleter with an overload per OpenSSL type, so all three handles share it.
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  fs::path pem_;
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::unique_ptr<X509, Free> cert_;
  std::unique_ptr<SSL_CTX, Free> ctx_;
};

// One connection at a time on 127.0.0.1, over TLS when given a context. The
// handler answers a path with a whole response (status line and headers).
class Server {
 public:
  using Handler = std::function<std::string(const std::string& path)>;
  // The context is borrowed and must outlive the server. Port 0 is left in the address, so the
  // kernel picks a free one and getsockname reads it back. The socket listens before the thread
  // starts, so a client may connect as soon as the constructor returns: it waits in the backlog.
  Server(SSL_CTX* tls, Handler handler) : tls_(tls), handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    char c = 1;
    (void)!::write(stop_[1], &c, 1);
    // The byte written to the pipe is never read, so the pipe stays readable and any later poll
    // sees it too. The descriptors are closed after the join because the thread still polls them.
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string base() const { return fmt::format("{}://127.0.0.1:{}", tls_ != nullptr ? "https" : "http", port_); }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lk(mu_);
    return paths_;
  }

 private:
  // Waits without a timeout and retries when poll fails, for instance on a signal. The stop pipe
  // wins: false is returned even if fd is ready as well.
  bool readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }
  void serve() {
    while (readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate makes the handshake fail. The connection is
        // dropped before any path is recorded, which AnUnknownAuthorityIsRefused relies on.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const int n =
            ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /fw HTTP/1.1" the spaces are at 3 and 7, so the path is the 3 characters from 4:
      // "/fw". A request without a space gives an empty path.
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        // Recorded before the reply goes out, so a client that has its answer is sure to find its
        // path in the list.
        std::lock_guard<std::mutex> lk(mu_);
        paths_.push_back(path);
      }
      const std::string reply = handler_(path);
      if (ssl != nullptr) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  SSL_CTX* tls_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

std::string body() {
  std::string b(100, '\0');
  // The values wrap past 255 and include a NUL at index 0, so a transfer that treated the body as
  // text would show up in the comparison.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7);
  return b;
}

std::string ok() {
  // The stated length must match the size of body().
  return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + body();
}

std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

class DownloadTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
    char tmpl[] = "/tmp/tv-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    authority_ = std::make_unique<TestAuthority>(dir_ / "authority.pem");
    // Redirects from either server to either, by path.
    auto routes = [this](const std::string& path) -> std::string {
      if (path == "/fw") return ok();
      if (path == "/to-same") return redirect("/fw");
      if (path == "/to-http") return redirect(plain_->base() + "/fw");
      if (path == "/to-HTTP") return redirect("HTTP" + plain_->base().substr(4) + "/fw");
      if (path == "/to-ftp") return redirect("ftp://127.0.0.1/fw");
      if (path == "/to-https") return redirect(tls_->base() + "/fw");
      if (path == "/to-https-to-http") return redirect(tls_->base() + "/to-http");
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    // The routes look up tls_ and plain_ when a request arrives, not here, so both servers must
    // exist before the first download.
    tls_ = std::make_unique<Server>(authority_->server_context(), routes);
    plain_ = std::make_unique<Server>(nullptr, routes);
    opt_.ca_file = authority_->pem();
    opt_.connect_timeout_ms = 5000;
  }
  void TearDown() override {
    // Both servers go first: destroying them joins their threads, which use the fixture's members
    // and the authority's context.
    tls_.reset();
    plain_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<TestAuthority> authority_;
  std::unique_ptr<Server> tls_, plain_;
  app_lib::DownloadOptions opt_;
};

TEST_F(DownloadTlsTest, OnceOnHttpsEveryRedirectStaysOnHttps) {
  const std::string refused = "HTTP download fail: redirect from https to ";
  struct Case {
    std::string url;
    std::string expect;  // empty: the body arrives
    // The paths each server must see during this case, in order. An empty plain list after a
    // refused downgrade shows that the hop was never requested.
    std::vector<std::string> tls_paths, plain_paths;
  } cases[] = {
      {tls_->base() + "/fw", "", {"/fw"}, {}},
      {tls_->base() + "/to-same", "", {"/to-same", "/fw"}, {}},
      {plain_->base() + "/to-https", "", {"/fw"}, {"/to-https"}},
      {tls_->base() + "/to-http", refused + "http refused (" + plain_->base() + "/fw)", {"/to-http"}, {}},
      {tls_->base() + "/to-HTTP", refused + "http refused (" + plain_->base() + "/fw)", {"/to-HTTP"}, {}},
      {tls_->base() + "/to-ftp", refused + "ftp refused (ftp://127.0.0.1/fw)", {"/to-ftp"}, {}},
      // Up to https and back down: the second hop is refused all the same.
      {plain_->base() + "/to-https-to-http",
       refused + "http refused (" + plain_->base() + "/fw)",
       {"/to-http"},
       {"/to-https-to-http"}},
  };
  // The servers' lists grow across cases, so each case compares just the tail added since the last
  // one. After "/fw" tls_seen is 1; the next case leaves "/fw", "/to-same", "/fw", and the tail
  // from 1 is "/to-same", "/fw".
  std::size_t tls_seen = 0, plain_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new folder object per case, so an earlier success cannot make path() look set in a refused
    // case.
    app_lib::FirmwareFolder folder(dir_);
    auto r = app_lib::download_mva_url(c.url, opt_, folder);
    if (c.expect.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      std::ifstream f(*r, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), body());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expect);
      EXPECT_FALSE(folder.path()) << "nothing stored";
    }
    const auto tls_paths = tls_->paths(), plain_paths = plain_->paths();
    EXPECT_EQ(std::vector<std::string>(tls_paths.begin() + static_cast<long>(tls_seen), tls_paths.end()), c.tls_paths);
    EXPECT_EQ(std::vector<std::string>(plain_paths.begin() + static_cast<long>(plain_seen), plain_paths.end()),
              c.plain_paths);
    tls_seen = tls_paths.size();
    plain_seen = plain_paths.size();
  }
}

// The same URL succeeds in the test above with the authority file set, so the missing trust is the
// one difference.
TEST_F(DownloadTlsTest, AnUnknownAuthorityIsRefused) {
  app_lib::DownloadOptions opt = opt_;
  opt.ca_file.clear();  // the system's roots do not know the test's certificate
  app_lib::FirmwareFolder folder(dir_);
  auto r = app_lib::download_mva_url(tls_->base() + "/fw", opt, folder);
  ASSERT_FALSE(r.ok());
  // Just the prefix is compared, since the rest of the text depends on the TLS library.
  EXPECT_EQ(r.error().rfind("HTTP download fail: ", 0), 0u) << r.error();
  EXPECT_TRUE(tls_->paths().empty());
}

}  // namespace
