#pragma once
// What a flash job tells its watcher: log lines, per-chunk progress and the
// chip's upload flags. proto knows nothing of JSON or windows; the library
// turns these into "flash-log", "flash-progress" and "upload-flags" events.
#include <cstdint>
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

// Receives the events of one job on the job's thread. Implementations must
// not throw: a failure to deliver is theirs to swallow.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_log(const LogEvent& e) = 0;
  virtual void on_progress(const ProgressEvent& e) = 0;
  virtual void on_flags(const Flags& f) = 0;
};

}  // namespace proto
