#pragma once
// Flash progress as one overall line, with the same arithmetic as the page:
// which regions a flash will likely write, bytes done of bytes expected, a
// transfer rate, time left, and the expected duration shown by `inspect`.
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

struct ExpectedRegion {
  std::string label;
  std::uint64_t total = 0;
};

// Regions a flash is likely to write, in job order. Before the chip has
// answered (no flags) every region with data counts; a forced run ignores the
// flags. The chip is asked again before Const and Config, so this is a best
// guess that the progress events correct.
std::vector<ExpectedRegion> expected_regions(const app_lib::MvaInfo& info, const proto::FlashOptions& options,
                                             const std::optional<proto::Flags>& flags);

struct FlashTimeEstimate {
  std::uint64_t fixed_ms = 0;                 // waits the job always observes for the planned regions
  std::uint64_t total_ms = 0;                 // fixed_ms plus an estimate of the USB traffic
  std::optional<std::uint64_t> flashboot_ms;  // added when FlashBoot is written too
};
// Our estimate of the USB time of one chunk (16 reports and one acknowledgement).
inline constexpr std::uint64_t kChunkTransferMs = 20;
FlashTimeEstimate estimate_flash_time(const app_lib::MvaInfo& info);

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
  const app_lib::MvaInfo& info_;
  proto::FlashOptions options_;
  std::vector<ExpectedRegion> expected_;
  std::map<std::string, proto::ProgressEvent> seen_;
  std::string region_;
  bool region_complete_ = false;
  Time last_activity_;
  // Chunk time only: erase waits and BASIC commands between chunks do not count.
  Time busy_{0};
  std::deque<std::pair<Time, std::uint64_t>> samples_;  // (busy time, bytes done)
};

}  // namespace cli
