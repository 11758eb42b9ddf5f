#include "lib_desktop/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/messages.hpp"
#include "common/text.hpp"

namespace app_lib {

namespace {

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
  std::optional<std::string> location;        // of the response being received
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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  void operator()(char* s) const { curl_free(s); }
};

// `url` resolved against `base` (when given) as a redirect is, and its scheme,
// in libcurl's own reading; nothing when it cannot read them.
struct ParsedUrl {
  std::string url;
  std::string scheme;
};
std::optional<ParsedUrl> parse_url(const char* base, const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (base != nullptr && curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* full = nullptr;
  char* scheme = nullptr;
  const bool ok = curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  std::unique_ptr<char, CurlText> own_full(full), own_scheme(scheme);
  if (!ok) return std::nullopt;
  return ParsedUrl{full, scheme};
}

bool is_https(std::string_view scheme) {
  return iequals(scheme, "https");
}

// The firmware carries only a CRC: a hop over plain http after https would let
// anyone on that hop swap it. Once on https, a redirect must stay there.
std::optional<std::string> downgrade(const Transfer& t, const std::string& location) {
  char* here = nullptr;
  if (curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &here) != CURLE_OK || here == nullptr) {
    return "the redirect's origin is unknown";
  }
  const auto from = parse_url(nullptr, here);
  if (!from || !is_https(from->scheme)) return std::nullopt;
  const auto to = parse_url(here, location);
  if (!to) return "redirect from https to an unreadable address refused";
  if (is_https(to->scheme)) return std::nullopt;
  return fmt::format("redirect from https to {} refused ({})", to->scheme, to->url);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->progressed(line.size());
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): forget the last one's headers.
    t->content_length.reset();
    t->location.reset();
    return line.size();
  }
  std::string_view l = trim(line);
  if (l.empty()) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399 && t->location) {
      if (auto refused = downgrade(*t, *t->location)) {
        t->stopped = *refused;
        return 0;
      }
    }
    if (status >= 200 && !(status >= 300 && status <= 399)) {
      t->final_status = status;
      // Not a success: the body is of no interest, stop here.
      if (!is_2xx(status)) return 0;
    }
    return line.size();
  }
  auto colon = l.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = trim(l.substr(0, colon));
    if (iequals(name, "Content-Length")) t->content_length = std::string(trim(l.substr(colon + 1)));
    if (iequals(name, "Location")) t->location = std::string(trim(l.substr(colon + 1)));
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

// Every setting below either guards the download (protocols, certificate
// checks, limits, the hooks that enforce them) or shapes the request: a
// libcurl that refuses one must not download at all.
tv::Status set_failed(const char* option, CURLcode rc) {
  return tv::err(tv::msg::download_failed(fmt::format("libcurl refused {}: {}", option, curl_easy_strerror(rc))));
}
#define TV_CURL_SET(handle, option, value)                               \
  do {                                                                   \
    const CURLcode tv_curl_rc = curl_easy_setopt(handle, option, value); \
    if (tv_curl_rc != CURLE_OK) return set_failed(#option, tv_curl_rc);  \
  } while (false)

tv::Status configure(CURL* c, Transfer& t, const std::string& url, curl_slist* headers, char* errbuf) {
  const DownloadOptions& opt = *t.opt;
  TV_CURL_SET(c, CURLOPT_URL, url.c_str());
  TV_CURL_SET(c, CURLOPT_HTTPGET, 1L);
  TV_CURL_SET(c, CURLOPT_HTTPHEADER, headers);
  TV_CURL_SET(c, CURLOPT_ERRORBUFFER, errbuf);
  TV_CURL_SET(c, CURLOPT_NOSIGNAL, 1L);
  // Only web URLs: otherwise file:// and friends would turn a URL from the page into a local read.
  TV_CURL_SET(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Started on https, libcurl itself refuses a plain hop too (on_header names it first).
  const auto parsed = parse_url(nullptr, url);
  TV_CURL_SET(c, CURLOPT_REDIR_PROTOCOLS_STR, parsed && is_https(parsed->scheme) ? "https" : "http,https");
  TV_CURL_SET(c, CURLOPT_FOLLOWLOCATION, 1L);
  TV_CURL_SET(c, CURLOPT_MAXREDIRS, opt.max_redirects);
  TV_CURL_SET(c, CURLOPT_SSL_VERIFYPEER, 1L);
  TV_CURL_SET(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.ca_file.empty()) TV_CURL_SET(c, CURLOPT_CAINFO, opt.ca_file.c_str());
  TV_CURL_SET(c, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
  TV_CURL_SET(c, CURLOPT_NOPROGRESS, 0L);
  TV_CURL_SET(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  TV_CURL_SET(c, CURLOPT_XFERINFODATA, &t);
  // A proxy's CONNECT answer is not the server's response.
  TV_CURL_SET(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TV_CURL_SET(c, CURLOPT_HEADERFUNCTION, on_header);
  TV_CURL_SET(c, CURLOPT_HEADERDATA, &t);
  TV_CURL_SET(c, CURLOPT_WRITEFUNCTION, on_body);
  TV_CURL_SET(c, CURLOPT_WRITEDATA, &t);
  return {};
}
#undef TV_CURL_SET

}  // namespace

std::size_t reserve_for_content_length(std::optional<std::string_view> value) {
  auto n = parse_content_length(value);
  if (!n) return kDefaultReserve;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kDownloadCap));
}

tv::Result<FetchedFirmware> fetch_firmware(const std::string& url, const DownloadOptions& opt) {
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
  TV_TRY(configure(c, t, url, headers.get(), errbuf));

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
  return FetchedFirmware{std::move(t.body), parse_content_length(t.content_length), t.clock->now() - t.start};
}

tv::Result<std::string> download_mva_url(const std::string& url, const DownloadOptions& opt, FirmwareFolder& folder) {
  TV_ASSIGN_OR_RETURN(const auto fetched, fetch_firmware(url, opt));
  auto stored = folder.store(fetched.body.data(), fetched.body.size());
  if (stored && opt.on_progress) {
    opt.on_progress(DownloadProgress{fetched.body.size(), fetched.expected, fetched.elapsed, true});
  }
  return stored;
}

}  // namespace app_lib
