#pragma once
// The structured phase feed of one flash. The page follows it instead of the
// log text, so it keeps a few promises: every step is announced once (active
// or skipped) before its final state, steps come in their fixed order, and a
// failure lands on the step that was running.
#include <cstdint>
#include <optional>
#include <string>

#include "proto/events.hpp"

namespace proto {

class StepFeed {
 public:
  // `sink` may be null: nobody listens.
  explicit StepFeed(EventSink* sink) : sink_(sink) {}

  // The step a failure from now on belongs to; announced only once it starts
  // (a region is announced after the reply that decides it).
  void enter(Step s);
  // Enters `s` (unless already in it) and announces it as active.
  void start(Step s);
  // The entered step ended well.
  void done(std::optional<std::string> detail = std::nullopt);
  // `s` never runs.
  void skip(Step s, std::optional<std::string> detail = std::nullopt);
  // The entered step failed with `text`, announced first if it never started.
  // Without an entered step (its end was already sent) nothing is sent.
  void fail(const std::string& text, std::optional<FoundFile> found = std::nullopt);
  // The running step sits in a timed wait, and then leaves it.
  void waiting(const char* what, std::uint64_t ms);
  void wait_over();

 private:
  void send(Step s, StepState state, std::optional<std::string> detail = std::nullopt,
            std::optional<StepWait> wait = std::nullopt, std::optional<FoundFile> found = std::nullopt);

  EventSink* sink_;
  std::optional<Step> current_;
  bool announced_ = false;
};

}  // namespace proto
