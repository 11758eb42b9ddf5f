#pragma once
// The promises of the "flash-step" feed, checked on a recorded stream: steps in
// their fixed order without gaps, each announced once (active or skipped)
// before its final state, and the stream ending on the run's outcome.
#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "proto/events.hpp"

namespace proto {

inline void PrintTo(const StepEvent& e, std::ostream* os) {
  *os << step_name(e.step) << " " << step_state_name(e.state);
  if (e.detail) *os << " \"" << *e.detail << "\"";
  if (e.wait) *os << " wait " << e.wait->what << " " << e.wait->ms << " ms";
}

}  // namespace proto

namespace steptest {

struct Line {
  std::string step;
  std::string state;
  std::optional<std::string> detail;
  bool wait = false;
};

inline Line line_of(const proto::StepEvent& e) {
  return Line{proto::step_name(e.step), proto::step_state_name(e.state), e.detail, e.wait.has_value()};
}

inline std::vector<Line> lines_of(const std::vector<proto::StepEvent>& events) {
  std::vector<Line> out;
  for (const auto& e : events) out.push_back(line_of(e));
  return out;
}

// Empty when `lines` keeps the promises, else the first one broken. `first` is
// the step the stream starts with ("check" for a whole flash, "answer" for the
// job alone); `error` is the run's error, or nullopt when it answered a report.
inline std::string check_stream(const std::vector<Line>& lines, const std::string& first,
                                const std::optional<std::string>& error) {
  static const std::array<std::string, 9> kOrder = {"check", "reset", "wait",   "answer", "FlashBoot",
                                                    "Code",  "Const", "Config", "finish"};
  auto index = [](const std::string& s) {
    return static_cast<std::size_t>(std::find(kOrder.begin(), kOrder.end(), s) - kOrder.begin());
  };
  std::size_t next = index(first);
  constexpr std::size_t kNone = kOrder.size();
  std::size_t open = kNone;  // the running step
  bool failed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    const std::string at = "event " + std::to_string(i) + " (" + l.step + " " + l.state + "): ";
    if (failed) return at + "after a failed step";
    const std::size_t s = index(l.step);
    if (s == kOrder.size()) return at + "unknown step";
    if (open == kNone) {
      if (s != next) return at + "expected step " + (next < kOrder.size() ? kOrder[next] : "(none)");
      if (l.wait) return at + "a wait outside a running step";
      if (l.state == "active") {
        open = s;
      } else if (l.state == "skipped") {
        ++next;
      } else {
        return at + "announced neither active nor skipped";
      }
      continue;
    }
    if (s != open) return at + "while " + kOrder[open] + " runs";
    if (l.state == "active") continue;  // a wait starting or ending
    if (l.wait) return at + "a wait on a final state";
    if (l.state == "done") {
      open = kNone;
      ++next;
    } else if (l.state == "failed") {
      open = kNone;
      failed = true;
      if (!error) return at + "failed in a run that answered a report";
      if (l.detail != error) return at + "detail is not the run's error";
    } else {
      return at + "skipped after it started";
    }
  }
  if (open != kNone) return "step " + kOrder[open] + " never ended";
  if (error && !failed) return "the run failed but no step did";
  if (!error && next != kOrder.size()) return "the run answered a report before its finish step";
  return {};
}

}  // namespace steptest
