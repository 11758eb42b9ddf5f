#pragma once
// Firmware fetched from a download URL and stored in the process's private
// folder as cloud_firmware.mva (temp_file.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "lib_desktop/temp_file.hpp"

namespace app_lib {

inline constexpr std::size_t kDownloadCap = 8388608;    // bytes read at most
inline constexpr std::size_t kDownloadMin = 64;         // shorter bodies are refused
inline constexpr std::size_t kDefaultReserve = 524288;  // when Content-Length is of no use
// Where a running download stands, for a progress display or a cancel button.
struct DownloadProgress {
  std::uint64_t received = 0;             // body bytes so far
  std::optional<std::uint64_t> expected;  // the response's Content-Length, when it gave one
  tv::Duration elapsed{0};                // since the download started
  bool finished = false;                  // the last report: the body is complete and stored
};

struct DownloadOptions {
  // Certificate authorities trusted instead of the system's (empty: the
  // system's). Only tests name one, for their own server.
  std::filesystem::path ca_file;
  // A server that never answers must not hold the command thread forever.
  long connect_timeout_ms = 15000;
  // No byte received for this long ends the transfer (checked about once a second).
  long stall_timeout_ms = 30000;
  long max_redirects = 5;
  // Nor may one that drips a byte now and then: the whole download, connect
  // included, gets this long ...
  long deadline_ms = 600000;
  // ... and once the grace period is over, the average rate (headers and body
  // since the start) must stay at or above the floor. 0: no floor.
  std::uint64_t min_rate_bytes_per_s = 1024;
  long min_rate_grace_ms = 30000;
  // The time of the limits above; null: the steady clock.
  tv::Clock* clock = nullptr;
  // Called about once a second, and more often while data flows, on the calling
  // thread; answering false cancels the download ("Download cancelled"). Called
  // once more with `finished` set after a successful download has been stored.
  std::function<bool(const DownloadProgress&)> on_progress;
};

// GET url (http or https only; once on https, every redirect stays on https)
// and answer the body, cut at 8 MiB; shorter than 64 bytes is refused. A libcurl
// that refuses one of the settings fails the download before anything is sent.
struct FetchedFirmware {
  std::vector<std::uint8_t> body;
  std::optional<std::uint64_t> expected;  // the response's Content-Length, when it gave one
  tv::Duration elapsed{0};
};
tv::Result<FetchedFirmware> fetch_firmware(const std::string& url, const DownloadOptions& opt = {});

// fetch_firmware, then store the body as the folder's firmware file. Answers
// the file's path.
tv::Result<std::string> download_mva_url(const std::string& url, const DownloadOptions& opt, FirmwareFolder& folder);

// Receive-buffer size from a Content-Length value: an unsigned decimal with an
// optional '+', at most kDownloadCap; kDefaultReserve when absent or unusable.
std::size_t reserve_for_content_length(std::optional<std::string_view> value);

}  // namespace app_lib
