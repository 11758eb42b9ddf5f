#pragma once
// Flash progress as one overall line, with the same arithmetic as the page:
// bytes done of the bytes proto::expected_regions predicts, a transfer rate
// and the time left.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib_desktop/mva_info.hpp"
#include "proto/events.hpp"
#include "proto/flash.hpp"

namespace cli {

// "512 B", "3.5 KiB", "1.25 MiB".
std::string human_bytes(double bytes);
// "0.4 s", "9.8 s", "2 min 05 s".
std::string human_duration(std::chrono::nanoseconds d);

// Follows a job's events and renders the overall progress line. Times come
// from the caller (the job's clock), so the arithmetic runs in virtual time too.
class FlashProgress {
 public:
  using Time = std::chrono::nanoseconds;
  FlashProgress(const app_lib::MvaInfo& info, const proto::FlashOptions& options, Time start);

  void on_flags(const proto::Flags& f);
  // Any log line: the job was busy with something other than a chunk until now.
  void on_log(Time at);
  void on_progress(const proto::ProgressEvent& e, Time at);

  std::uint64_t done() const;
  std::uint64_t total() const;
  // Bytes per second over the last few seconds of chunk traffic; absent until known.
  std::optional<double> rate() const;
  std::optional<std::chrono::nanoseconds> time_left() const;
  const std::string& region() const { return region_; }
  // True when the last event completed its region.
  bool region_complete() const { return region_complete_; }

  // "[#######-----------------]  31%  1.2 MiB of 3.8 MiB  41.0 KiB/s  1 min 05 s left  Code"
  std::string line() const;

 private:
  proto::PlanOutline plan_;
  proto::FlashOptions options_;
  std::vector<proto::ExpectedRegion> expected_;
  std::map<std::string, proto::ProgressEvent> seen_;
  std::string region_;
  bool region_complete_ = false;
  Time last_activity_;
  // Chunk time only: erase waits and BASIC commands between chunks do not count.
  Time busy_{0};
  std::deque<std::pair<Time, std::uint64_t>> samples_;  // (busy time, bytes done)
};

}  // namespace cli
