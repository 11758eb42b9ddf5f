#pragma once
// What a flash job tells its watcher: log lines, per-chunk progress, the
// chip's upload flags and the step the flash is in. proto knows nothing of
// JSON or windows; the library turns these into "flash-log", "flash-progress",
// "upload-flags" and "flash-step" events.
#include <cstdint>
#include <optional>
#include <string>

namespace proto {

struct LogEvent {
  std::string level;  // "info" or "warn"
  std::string msg;
  bool operator==(const LogEvent&) const = default;
};

struct ProgressEvent {
  std::string label;
  std::uint64_t chunk_index = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const ProgressEvent&) const = default;
};

// The chip's reply to a BASIC command, bytes 8..11.
struct Flags {
  bool code = false;
  bool konst = false;
  bool config = false;
  bool flashboot = false;
  std::uint32_t raw = 0;
  bool operator==(const Flags&) const = default;
};

// The phases of a flash, in the order they run. Check is the host-side look
// at the file; Answer is the first BASIC command and the chip's reply.
enum class Step : std::uint8_t { Check, Reset, Wait, Answer, FlashBoot, Code, Const, Config, Finish };
enum class StepState : std::uint8_t { Active, Done, Skipped, Failed };

// "check", "reset", "wait", "answer", "FlashBoot", "Code", "Const", "Config", "finish".
const char* step_name(Step s);
// "active", "done", "skipped", "failed".
const char* step_state_name(StepState s);

// A timed pause of the running step: "erase" or "dual-bank".
struct StepWait {
  std::string what;
  std::uint64_t ms = 0;
  bool operator==(const StepWait&) const = default;
};

// What a flash found on disk when it checked the file: its size, CRC and
// version when it parses, or why it could not be read or parsed.
struct FoundFile {
  std::optional<std::uint64_t> size;
  std::optional<std::uint16_t> crc;    // computed over the file
  std::optional<std::string> version;  // the Version block's payload in hex
  std::optional<std::string> sha256;   // only when a SHA-256 was pinned
  std::optional<std::string> problem;  // why it could not be read or parsed
  bool operator==(const FoundFile&) const = default;
};

struct StepEvent {
  Step step = Step::Check;
  StepState state = StepState::Active;
  std::optional<std::string> detail;
  std::optional<StepWait> wait;
  // A refused file: what was found, beside the refusal in `detail`.
  std::optional<FoundFile> found = std::nullopt;
  bool operator==(const StepEvent&) const = default;
};

// Receives the events of one job on the job's thread. Implementations must
// not throw: a failure to deliver is theirs to swallow.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_log(const LogEvent& e) = 0;
  virtual void on_progress(const ProgressEvent& e) = 0;
  virtual void on_flags(const Flags& f) = 0;
  // Watchers that only follow the log may ignore the steps.
  virtual void on_step(const StepEvent&) {}
};

}  // namespace proto
