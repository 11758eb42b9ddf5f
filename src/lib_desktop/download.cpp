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
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/messages.hpp"
#include "common/text.hpp"

namespace app_lib {

namespace {

// The page shows a failed write as the system's reason alone.
std::string io_error_text(int e) {
  return std::generic_category().message(e);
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
  const DownloadOptions* opt = nullptr;
  tv::Clock* clock = nullptr;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_length;  // of the response being received
  bool reserved = false;
  bool cap_reached = false;
  long final_status = 0;  // status of a response that is not a redirect (0: none yet)
  tv::Duration start{0};
  tv::Duration last_progress{0};
  std::uint64_t wire_bytes = 0;  // headers and body of every response so far
  bool stalled = false;
  std::string stopped;  // why the download was stopped on our side (a limit)
  bool cancelled = false;
  void progressed(std::size_t n) {
    wire_bytes += n;
    last_progress = clock->now();
  }
};

// "600 s" for whole seconds, "1500 ms" otherwise.
std::string span_text(long ms) {
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

bool is_2xx(long s) {
  return s >= 200 && s <= 299;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->progressed(line.size());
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
  size_t len = size * n;
  t->progressed(len);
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
// stops after a few bytes would hang on for long; judge the silence itself. The
// deadline and the rate floor catch a server that drips just often enough.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const DownloadOptions& o = *t->opt;
  const tv::Duration now = t->clock->now();
  const tv::Duration elapsed = now - t->start;
  if (elapsed > tv::milliseconds(o.deadline_ms)) {
    t->stopped = fmt::format("download took longer than {}", span_text(o.deadline_ms));
    return 1;
  }
  if (o.min_rate_bytes_per_s > 0 && elapsed >= tv::milliseconds(o.min_rate_grace_ms) &&
      static_cast<double>(t->wire_bytes) <
          static_cast<double>(o.min_rate_bytes_per_s) * std::chrono::duration<double>(elapsed).count()) {
    t->stopped =
        fmt::format("download slower than {} bytes/s after {}", o.min_rate_bytes_per_s, span_text(o.min_rate_grace_ms));
    return 1;
  }
  if (now - t->last_progress >= tv::milliseconds(o.stall_timeout_ms)) {
    t->stalled = true;
    return 1;
  }
  // The hook must not throw: this runs inside libcurl.
  if (o.on_progress &&
      !o.on_progress(DownloadProgress{t->body.size(), parse_content_length(t->content_length), elapsed})) {
    t->cancelled = true;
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

// $TMPDIR, and the shared /tmp only when that is unset or empty. One that cannot
// be used is an error: quietly falling back would put the file where nobody
// asked for it.
tv::Result<std::filesystem::path> usable_temp_dir(const std::filesystem::path& given) {
  std::filesystem::path dir = given;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  struct stat st {};
  int e = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    e = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    e = ENOTDIR;
  }
  if (e != 0) {
    return tv::err(
        fmt::format("temporary directory {} is not usable: {}", tv::utf8_lossy(dir.string()), io_error_text(e)));
  }
  return dir;
}

tv::Result<std::string> store(const std::uint8_t* data, size_t size, const std::filesystem::path& temp_dir) {
  TV_ASSIGN_OR_RETURN(const auto dir, usable_temp_dir(temp_dir));
  TV_TRY(replace_file_atomically(dir, kTempFirmwareName, data, size));
  return tv::utf8_lossy((dir / kTempFirmwareName).string());
}

}  // namespace

std::size_t reserve_for_content_length(std::optional<std::string_view> value) {
  auto n = parse_content_length(value);
  if (!n) return kDefaultReserve;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kDownloadCap));
}

tv::Status replace_file_atomically(const std::filesystem::path& dir, const std::string& name, const std::uint8_t* data,
                                   std::size_t size) {
  const auto target = dir / name;
  std::string tmpl = (dir / ("." + name + ".XXXXXX")).string();
  // mkostemp creates with O_EXCL, mode 0600: a name planted by someone else is never reused.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return tv::err(io_error_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e));
  };
  // mkostemp's 0600 stays: the file is only ever read by this process, and asking
  // for the umask would change it process-wide for a moment, so a file another
  // thread created meanwhile could come out world-writable.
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
    return tv::err(io_error_text(e));
  }
  // rename replaces the directory entry itself: a symbolic link there is not followed.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e));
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
  // The client reads the URL only up to a NUL: it would fetch another address than the one given.
  if (url.find('\0') != std::string::npos)
    return tv::err(tv::ErrorKind::Invalid, tv::msg::download_failed("the URL holds a NUL character"));
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return tv::err(tv::msg::download_failed("curl_easy_init failed"));
  CURL* c = curl.get();
  static tv::SteadyClock steady;
  Transfer t;
  t.curl = c;
  t.opt = &opt;
  t.clock = opt.clock != nullptr ? opt.clock : &steady;
  t.start = t.last_progress = t.clock->now();
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* h = curl_slist_append(nullptr, "Cache-Control: no-cache");
  headers.reset(h);
  h = curl_slist_append(headers.get(), "User-Agent: TonvaleSuite/1.0");
  if (h == nullptr) return tv::err(tv::msg::download_failed("out of memory"));
  // A list that already exists keeps its head; only a first item starts a new one.
  if (h != headers.get()) headers.reset(h);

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
    if (t.stalled) return fmt::format("Operation timed out: no data received for {} ms", opt.stall_timeout_ms);
    return errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  };

  if (t.cancelled) return tv::err(tv::ErrorKind::Cancelled, std::string(tv::msg::kDownloadCancelled));
  if (t.final_status != 0 && !is_2xx(t.final_status)) {
    return tv::err(tv::msg::http_status(t.final_status));
  }
  // Our own limits are the client's failures, whatever the phase.
  if (!t.stopped.empty()) return tv::err(tv::msg::download_failed(t.stopped));
  if (rc != CURLE_OK && !t.cap_reached) {
    // Once a 2xx header block is in, a failure belongs to the body.
    if (is_2xx(t.final_status)) return tv::err(tv::msg::body_read_failed(client_text()));
    return tv::err(tv::msg::download_failed(client_text()));
  }
  if (t.final_status == 0) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!is_2xx(status)) return tv::err(tv::msg::http_status(status));
  }
  if (t.body.size() < kDownloadMin) {
    return tv::err(tv::ErrorKind::FileRefused, tv::msg::download_too_short(t.body.size()));
  }
  auto stored = store(t.body.data(), t.body.size(), opt.temp_dir);
  if (stored && opt.on_progress) {
    opt.on_progress(
        DownloadProgress{t.body.size(), parse_content_length(t.content_length), t.clock->now() - t.start, true});
  }
  return stored;
}

}  // namespace app_lib
