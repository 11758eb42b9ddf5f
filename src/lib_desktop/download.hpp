#pragma once
// Firmware that does not come from a picked file: fetched from a download URL
// or handed over as bytes, and stored as {temp dir}/cloud_firmware.mva.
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

namespace app_lib {

inline constexpr const char* kTempFirmwareName = "cloud_firmware.mva";
inline constexpr std::size_t kDownloadCap = 8388608;    // bytes read at most
inline constexpr std::size_t kDownloadMin = 64;         // shorter bodies are refused
inline constexpr std::size_t kDefaultReserve = 524288;  // when Content-Length is of no use
// The answer of a download that its progress hook stopped.

// Where a running download stands, for a progress display or a cancel button.
struct DownloadProgress {
  std::uint64_t received = 0;             // body bytes so far
  std::optional<std::uint64_t> expected;  // the response's Content-Length, when it gave one
  tv::Duration elapsed{0};                // since the download started
  bool finished = false;                  // the last report: the body is complete and stored
};

struct DownloadOptions {
  // Empty: $TMPDIR, or /tmp when that is unset or empty.
  std::filesystem::path temp_dir;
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

// GET url (http or https only, also across redirects) and store the body, cut
// at 8 MiB, as the temporary firmware file. Answers the file's path.
tv::Result<std::string> download_mva_url(const std::string& url, const DownloadOptions& opt = {});

// Store bytes (any length, even none) as the temporary firmware file.
tv::Result<std::string> save_temp_mva(const std::vector<std::uint8_t>& bytes,
                                      const std::filesystem::path& temp_dir = {});

// Replaces dir/name atomically: a uniquely named sibling is written, synced and
// renamed over it, so a symbolic link at the fixed name is replaced, never followed,
// and a failed write leaves the earlier file whole. The file is its owner's alone
// (0600). An error is the system's reason alone ("Is a directory").
tv::Status replace_file_atomically(const std::filesystem::path& dir, const std::string& name, const std::uint8_t* data,
                                   std::size_t size);

// Receive-buffer size from a Content-Length value: an unsigned decimal with an
// optional '+', at most kDownloadCap; kDefaultReserve when absent or unusable.
std::size_t reserve_for_content_length(std::optional<std::string_view> value);

}  // namespace app_lib
