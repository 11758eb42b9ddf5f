/*
 * Measures one unit's flashing and formats sizes, times and a progress line. Log lines and chunks
 * arrive with their times, and only the time spent on chunks is added to busy_, so the rate
 * reflects writing rather than waiting. done and total are summed over regions by label, and rate,
 * time_left and line are derived from them on demand. Nothing here locks, so callers must
 * serialise access.
 */
#include "cli/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace cli {

namespace {

// Measured in busy time, not clock time, so a long wait does not push samples out of the window.
constexpr auto kRateWindow = std::chrono::seconds(5);

}  // namespace

std::string human_bytes(double b) {
  if (b < 1024.0) return fmt::format("{:.0f} B", b);
  if (b < 1024.0 * 1024.0) return fmt::format("{:.1f} KiB", b / 1024.0);
  return fmt::format("{:.2f} MiB", b / (1024.0 * 1024.0));
}

// From 59.95 s one decimal would print "60.0 s", so minutes take over there. Rounding before the
// split avoids "1 min 60 s": 119.7 s becomes 120 and prints "2 min 00 s".
std::string human_duration(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  if (s < 59.95) return fmt::format("{:.1f} s", std::max(0.0, s));
  const auto whole = static_cast<long long>(std::llround(s));
  return fmt::format("{} min {:02} s", whole / 60, whole % 60);
}

// No flags are known yet, so the first estimate is made without them and on_flags replaces it.
// expected_ is built from plan_, which must therefore be declared first in the class.
FlashProgress::FlashProgress(const app_lib::MvaInfo& info, const proto::FlashOptions& options, Time start)
    : plan_(app_lib::outline(info)),
      options_(options),
      expected_(proto::expected_regions(plan_, options, std::nullopt)),
      last_activity_(start) {}

void FlashProgress::on_flags(const proto::Flags& f) {
  expected_ = proto::expected_regions(plan_, options_, f);
}

// With a chunk at 10 s, a log line at 14 s and the next chunk at 14.5 s, only 0.5 s counts as
// busy.
void FlashProgress::on_log(Time at) {
  last_activity_ = at;
}

void FlashProgress::on_progress(const proto::ProgressEvent& e, Time at) {
  // The chunk began at the later of the previous chunk and the last log line
  // (a region's announcement follows its erase wait).
  busy_ += std::max(Time{0}, at - last_activity_);
  last_activity_ = at;
  // Events carry running totals, so the latest one replaces the region's earlier one instead of
  // being added.
  seen_[e.label] = e;
  region_ = e.label;
  region_complete_ = e.bytes_done >= e.bytes_total;
  // Taken after seen_ is updated, so that the sample includes this chunk's bytes.
  samples_.emplace_back(busy_, done());
  // Keep one sample older than the window so the span covers it whole.
  while (samples_.size() > 2 && samples_[1].first <= busy_ - kRateWindow) samples_.pop_front();
}

std::uint64_t FlashProgress::done() const {
  std::uint64_t n = 0;
  for (const auto& [label, p] : seen_) n += std::min(p.bytes_done, p.bytes_total);
  return n;
}

// A size reported by the device overrides the expected one. If A and B are expected at 100 and 50
// and A reports 120, the total is 170.
std::uint64_t FlashProgress::total() const {
  std::map<std::string, std::uint64_t> totals;
  for (const auto& e : expected_) totals[e.label] = e.len;
  for (const auto& [label, p] : seen_) totals[label] = p.bytes_total;
  std::uint64_t n = 0;
  for (const auto& [label, t] : totals) n += t;
  return n;
}

std::optional<double> FlashProgress::rate() const {
  if (samples_.size() < 2) {
    // One chunk seen: its own time is all there is.
    if (samples_.size() == 1 && samples_[0].first > Time{0})
      return static_cast<double>(samples_[0].second) / std::chrono::duration<double>(samples_[0].first).count();
    return std::nullopt;
  }
  // Samples of 40 KiB at 2 s and 120 KiB at 6 s give 80 KiB in 4 s, or 20 KiB/s.
  const auto& a = samples_.front();
  const auto& b = samples_.back();
  if (b.first <= a.first) return std::nullopt;
  return static_cast<double>(b.second - a.second) / std::chrono::duration<double>(b.first - a.first).count();
}

std::optional<std::chrono::nanoseconds> FlashProgress::time_left() const {
  const std::uint64_t d = done(), t = total();
  if (d >= t) return std::chrono::nanoseconds{0};
  const auto r = rate();
  // Written as a negated comparison so that NaN is refused along with zero and negative rates,
  // none of which give a usable time.
  if (!r || !(*r > 0)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(t - d) / *r));
}

std::string FlashProgress::line() const {
  constexpr int kWidth = 24;
  const std::uint64_t d = done(), t = total();
  // An unknown total of 0 shows an empty bar instead of dividing by zero.
  const double fraction = t > 0 ? std::min(1.0, static_cast<double>(d) / static_cast<double>(t)) : 0.0;
  const int filled = static_cast<int>(kWidth * fraction);
  const auto r = rate();
  const auto left = time_left();
  // The percentage is rounded down, so 99.9% shows as 99 and 100 appears only when all bytes are
  // done.
  return fmt::format("[{}{}] {:>3}%  {} of {}  {}/s  {} left  {}", std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(kWidth - filled), '-'),
                     static_cast<int>(std::floor(fraction * 100.0)), human_bytes(static_cast<double>(d)),
                     human_bytes(static_cast<double>(t)), r ? human_bytes(*r) : std::string("?"),
                     left ? human_duration(*left) : std::string("?"), region_);
}

}  // namespace cli
