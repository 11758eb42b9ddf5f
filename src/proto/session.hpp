#pragma once
// The bootloader command channel of one flash job: command frames, the BASIC
// handshake, region select frames and the acknowledged chunk writer, with the
// job's logging, cancellation and dry-run switch.
#include <array>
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
#include "proto/plan.hpp"
#include "proto/steps.hpp"
#include "usb/usb.hpp"

namespace proto {

inline constexpr std::size_t kChunkLen = 4096;
inline constexpr std::uint8_t kAckByte = 0x55;

// The kind selects the command word that begins a frame and that the log shows.
enum class CmdKind : std::uint8_t { Basic = 0, Bootdat = 1, Codedata = 2, Constdat = 3, Cnfgdat = 4, Upinfo = 5 };

// "cxxx", "bootdat", "codedata", "constdat", "cnfgdat", "upinfo".
std::string_view command_word(CmdKind kind);

// 256 zero bytes with the command word (zero padded to 8 bytes) at the front.
Frame command_frame(CmdKind kind);

// A frame for a region select (Code, Const or Config); Code carries no size or address.
Frame select_frame(CmdKind kind, std::uint32_t size, std::uint32_t address);

// The BASIC frame: the body with "cxxx" over its first 8 bytes.
Frame basic_frame(std::span<const std::uint8_t> body);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class Session {
 public:
  // `app` may be null (nobody listens). `err` receives the "[level] msg"
  // lines; it defaults to the standard error stream.
  Session(CancelFlag cancel, EventSink* app, bool dry_run, tv::Clock& clock, std::ostream* err = nullptr);

  static std::string hex(std::span<const std::uint8_t> bytes);

  // "[{level}] {msg}" on the error stream and a log event to the sink.
  void log(std::string_view level, std::string_view msg);
  void info(std::string_view msg) { log("info", msg); }
  void warn(std::string_view msg) { log("warn", msg); }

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
  EventSink* app() const { return app_; }
  tv::Clock& clock() const { return clock_; }
  // The step feed of the flash this session serves (null: none yet); the erase
  // waits of select_region show up on it.
  StepFeed* steps() const { return steps_; }
  void set_steps(StepFeed* steps) { steps_ = steps; }

 private:
  CancelFlag cancel_;
  EventSink* app_;
  StepFeed* steps_ = nullptr;
  bool dry_run_;
  tv::Clock& clock_;
  std::ostream* err_;
  std::function<void()> on_check_;
};

// Decodes reply bytes 8..11 (the caller has checked the length).
Flags decode_flags(std::span<const std::uint8_t> reply);

// Lowers the calling thread's timer slack for its lifetime, so that thousands
// of 5 ms pauses do not each overshoot by the kernel's default 50 us; the old
// slack is restored at the end. A no-op where unsupported.
// The steady clock with sleeps that end on time: the kernel sleep stops a
// little short and the rest is waited out on the clock. A flash makes
// thousands of 5 ms pauses, and the default overshoot of each (50 us and
// more) would add up to several percent of the whole flash. Every pause
// still lasts at least what was asked.
class PreciseSteadyClock final : public tv::Clock {
 public:
  explicit PreciseSteadyClock(tv::Duration spin = std::chrono::microseconds(300)) : spin_(spin) {}
  tv::Duration now() override;
  void sleep_for(tv::Duration d) override;

 private:
  tv::Duration spin_;
};

class TimerSlackScope {
 public:
  TimerSlackScope();
  ~TimerSlackScope();
  TimerSlackScope(const TimerSlackScope&) = delete;
  TimerSlackScope& operator=(const TimerSlackScope&) = delete;

 private:
  long previous_ = -1;
};

}  // namespace proto
