/*
 * Turns a download's byte counts into JSON and limits how often they reach the emitter.
 */
#include "lib_desktop/json_download.hpp"

#include <algorithm>

namespace app_lib {

json encode(const DownloadProgress& p) {
  json j = json::object();
  j["bytes"] = p.received;
  if (p.expected) {
    j["total"] = std::min<std::uint64_t>(*p.expected, kDownloadCap);
  } else {
    j["total"] = nullptr;
  }
  return j;
}

void DownloadProgressEvents::report(const DownloadProgress& p) {
  if (emitter_ == nullptr) return;
  const tv::Duration now = clock_.now();
  // Reports at 0, 40 and 100 ms send the first and third: a dropped report leaves last_ alone, so
  // the interval runs from the last one let through.
  if (!p.finished && last_ && now - *last_ < kDownloadProgressEvery) return;
  last_ = now;
  // A failure to deliver never stops a download.
  try {
    emitter_->emit(kEventDownloadProgress, encode(p));
  } catch (...) {
  }
}

}  // namespace app_lib
