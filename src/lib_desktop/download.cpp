#include "lib_desktop/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace app_lib {

namespace {

std::string io_error_text(int e, const std::filesystem::path& path) {
  return fmt::format("Không ghi được file {}: {}", path.string(), std::strerror(e));
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_ows(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_ows(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

void global_init_once() {
  // curl_global_init is not thread-safe in older libcurl; do it exactly once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_length;  // of the response being received
  bool reserved = false;
  bool cap_reached = false;
  long final_status = 0;  // status of a response that is not a redirect (0: none yet)
  long stall_timeout_ms = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool stalled = false;
  void progressed() { last_progress = std::chrono::steady_clock::now(); }
};

bool is_2xx(long s) {
  return s >= 200 && s <= 299;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->progressed();
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): forget the last one's headers.
    t->content_length.reset();
    return line.size();
  }
  std::string_view l = trim(line);
  if (l.empty()) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !(status >= 300 && status <= 399)) {
      t->final_status = status;
      // Not a success: the body is of no interest, stop here.
      if (!is_2xx(status)) return 0;
    }
    return line.size();
  }
  auto colon = l.find(':');
  if (colon != std::string_view::npos && iequals(trim(l.substr(0, colon)), "Content-Length")) {
    t->content_length = std::string(trim(l.substr(colon + 1)));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->progressed();
  size_t len = size * n;
  if (!t->reserved) {
    t->body.reserve(reserve_for_content_length(t->content_length));
    t->reserved = true;
  }
  size_t take = std::min(kDownloadCap - t->body.size(), len);
  t->body.insert(t->body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + take);
  if (take < len) {
    // Past the cap: the rest is not read, and that is no error. A short count ends the transfer.
    t->cap_reached = true;
    return take;
  }
  return len;
}

// libcurl's own low-speed check averages over several seconds, so a body that
// stops after a few bytes would hang on for long; judge the silence itself.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto silent = std::chrono::steady_clock::now() - t->last_progress;
  if (silent >= std::chrono::milliseconds(t->stall_timeout_ms)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::filesystem::path resolve_temp_dir(const std::filesystem::path& dir) {
  if (!dir.empty()) return dir;
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

tv::Result<std::string> store(const std::uint8_t* data, size_t size, const std::filesystem::path& temp_dir) {
  auto dir = resolve_temp_dir(temp_dir);
  if (auto st = replace_file_atomically(dir, kTempFirmwareName, data, size); !st) return st.err();
  return utf8_lossy((dir / kTempFirmwareName).string());
}

}  // namespace

std::size_t reserve_for_content_length(std::optional<std::string_view> value) {
  if (!value) return kDefaultReserve;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultReserve;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultReserve;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, kDownloadCap));
}

std::string utf8_lossy(std::string_view s) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix of the sequence; replace it as one unit if cut short.
    size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      unsigned char b = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.data() + i, need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

tv::Status replace_file_atomically(const std::filesystem::path& dir, const std::string& name, const std::uint8_t* data,
                                   std::size_t size) {
  const auto target = dir / name;
  std::string tmpl = (dir / ("." + name + ".XXXXXX")).string();
  // mkostemp creates with O_EXCL: a name planted by someone else is never reused.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return tv::err(io_error_text(errno, target));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e, target));
  };
  // Same permissions as a file created the ordinary way.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail(errno);
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e, target));
  }
  // rename replaces the directory entry itself: a symbolic link there is not followed.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e, target));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

tv::Result<std::string> save_temp_mva(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& temp_dir) {
  return store(bytes.data(), bytes.size(), temp_dir);
}

tv::Result<std::string> download_mva_url(const std::string& url, const DownloadOptions& opt) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return tv::err("HTTP download fail: curl_easy_init failed");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* h = curl_slist_append(nullptr, "Cache-Control: no-cache");
  headers.reset(h);
  h = curl_slist_append(headers.get(), "User-Agent: TonvaleSuite/1.0");
  if (h == nullptr) return tv::err("HTTP download fail: out of memory");
  headers.release();
  headers.reset(h);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only web URLs: otherwise file:// and friends would turn a URL from the page into a local read.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, opt.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
  t.stall_timeout_ms = opt.stall_timeout_ms;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // A proxy's CONNECT answer is not the server's response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  auto client_text = [&] {
    if (t.stalled) return fmt::format("Operation timed out: no data received for {} ms", t.stall_timeout_ms);
    return errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  };

  if (t.final_status != 0 && !is_2xx(t.final_status)) {
    return tv::err(fmt::format("HTTP {} khi tải firmware từ cloud", t.final_status));
  }
  if (rc != CURLE_OK && !t.cap_reached) {
    // Once a 2xx header block is in, a failure belongs to the body.
    if (is_2xx(t.final_status)) return tv::err(fmt::format("đọc body fail: {}", client_text()));
    return tv::err(fmt::format("HTTP download fail: {}", client_text()));
  }
  if (t.final_status == 0) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!is_2xx(status)) return tv::err(fmt::format("HTTP {} khi tải firmware từ cloud", status));
  }
  if (t.body.size() < kDownloadMin) {
    return tv::err(tv::ErrorKind::FileRefused,
                   fmt::format("firmware tải về quá ngắn ({} byte) — có thể không phải file MVA", t.body.size()));
  }
  return store(t.body.data(), t.body.size(), opt.temp_dir);
}

}  // namespace app_lib
