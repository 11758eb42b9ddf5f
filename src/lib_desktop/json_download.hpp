#pragma once
// The "download-progress" event: its JSON and how often it is sent.
#include <nlohmann/json.hpp>
#include <optional>

#include "common/clock.hpp"
#include "lib_desktop/download.hpp"
#include "lib_desktop/env.hpp"

namespace app_lib {

inline constexpr const char* kEventDownloadProgress = "download-progress";
// At most about ten reports a second reach the page.
inline constexpr tv::Duration kDownloadProgressEvery = std::chrono::milliseconds(100);

// {"bytes": received, "total": what the download will read (the Content-Length,
// at most the 8 MiB that are read) or null when the server gave no length}.
json encode(const DownloadProgress& p);

// Sends a download's progress to the page: the first report, then one per
// kDownloadProgressEvery of the clock, and always the final one.
class DownloadProgressEvents {
 public:
  DownloadProgressEvents(Emitter* emitter, tv::Clock& clock) : emitter_(emitter), clock_(clock) {}
  void report(const DownloadProgress& p);

 private:
  Emitter* emitter_;
  tv::Clock& clock_;
  std::optional<tv::Duration> last_;
};

}  // namespace app_lib
