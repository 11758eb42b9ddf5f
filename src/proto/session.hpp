#pragma once
// The bootloader command channel of one flash job: command frames, the BASIC
// handshake, region select frames and the acknowledged chunk writer, with the
// job's logging, cancellation and dry-run switch.
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "proto/basic.hpp"
#include "proto/events.hpp"
#include "proto/frames.hpp"
#include "proto/plan.hpp"
#include "proto/steps.hpp"
#include "usb/usb.hpp"

namespace proto {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class Session {
 public:
  // `sink` receives the job's events and may be null (nobody listens). `err` receives the "[level] msg"
  // lines; it defaults to the standard error stream.
  Session(CancelFlag cancel, EventSink* sink, bool dry_run, tv::Clock& clock, std::ostream* err = nullptr);

  static std::string hex(std::span<const std::uint8_t> bytes);

  // "[{level}] {msg}" on the error stream and a log event to the sink.
  void log(std::string_view level, std::string_view msg);
  void info(std::string_view msg) { log("info", msg); }
  void warn(std::string_view msg) { log("warn", msg); }

  // Logs `line`, then sleeps `ms` as a timed wait (`what`) of the running step.
  void pause(std::string_view line, const char* what, std::uint64_t ms);

  tv::Status send_cmd(usb::Link& link, CmdKind kind, const Frame& frame);
  tv::Result<Flags> basic_cmd(usb::Link& link, const BasicBody& body, std::string_view label);
  tv::Status select_region(usb::Link& link, CmdKind kind, std::uint32_t size, std::uint32_t address);
  tv::Status write_chunks(usb::Link& link, std::string_view label, std::span<const std::uint8_t> data);
  tv::Status write_one_chunk(usb::Link& link, std::span<const std::uint8_t> data, std::size_t index);

  // Runs at every cancel check, before the flag is read: a harness can cancel
  // at an exact check, even in a dry run that has no transfer to hook.
  void set_check_observer(std::function<void()> f) { on_check_ = std::move(f); }
  bool cancelled() const {
    if (on_check_) on_check_();
    return cancel_ && cancel_->load(std::memory_order_relaxed);
  }
  bool dry_run() const { return dry_run_; }
  EventSink* sink() const { return sink_; }
  tv::Clock& clock() const { return clock_; }
  // The step feed of the flash this session serves (null: none yet); the erase
  // waits of select_region show up on it.
  StepFeed* steps() const { return steps_; }
  void set_steps(StepFeed* steps) { steps_ = steps; }
  // The caller follows the unit back to its application after the finish
  // frame, so the Finish step is the caller's to end (done when the unit is
  // back, failed when it is not); the job leaves it entered.
  bool return_followed() const { return return_followed_; }
  void set_return_followed(bool followed) { return_followed_ = followed; }

 private:
  CancelFlag cancel_;
  EventSink* sink_;
  StepFeed* steps_ = nullptr;
  bool return_followed_ = false;
  bool dry_run_;
  tv::Clock& clock_;
  std::ostream* err_;
  std::function<void()> on_check_;
};

}  // namespace proto
