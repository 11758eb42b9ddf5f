#pragma once
// The window's station: the page starts it on a pinned file, follows its units
// through throttled per-unit events, stops it or cancels units, and reads its
// state back after a reload. Every unit's production-log line is written and
// synced before the unit counts as ended; a line that cannot be written stops
// the run, so a station never flashes units it cannot log.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "lib_desktop/args.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/port_claims.hpp"
#include "lib_desktop/station.hpp"
#include "lib_desktop/station_events.hpp"
#include "lib_desktop/unit_record.hpp"

namespace app_lib {

inline constexpr const char* kEventStationDone = "station-done";
inline constexpr const char* kEventStationRun = "station-run";
// Why a run stopped when a production-log line could not be written.
inline constexpr const char* kStopLogFailed = "log-failed";

inline constexpr const char* kCloseWhileStation =
    "The station is flashing. Closing now cancels its units and leaves them in their bootloaders.";

// Opens the production log at `path` for appending; the shell grants only a
// file the user picked in its save dialog. Null: every log is refused.
using LogOpener = std::function<tv::Result<tv::Fd>(const std::string& path)>;
// Tests pin what a record reads from the machine (host name, wall clock).
using RecordAdjust = std::function<void(RecordContext&)>;

struct StationStartArgs {
  std::string path;
  args::FlashOptionFlags options;
  std::optional<args::ExpectFields> expect;
  bool auto_mode = false;
  std::optional<std::vector<std::string>> ports;
  std::optional<std::string> log;
  std::optional<std::string> operator_name;
  std::optional<std::string> work_order;
};

class WindowStation {
 public:
  WindowStation(Env env, PortClaims& claims, LogOpener open_log, RecordAdjust adjust = {});
  ~WindowStation();  // cancels every unit and waits for them
  WindowStation(const WindowStation&) = delete;
  WindowStation& operator=(const WindowStation&) = delete;

  // {"units": [{"port", "serial", "inBootloader"}]}: the units it starts on;
  // the run goes on in the background. Refused (kind Busy) while a run goes on.
  tv::Result<json> start(const StationStartArgs& a);
  void stop();
  // One unit, or (no port) every unit and the run.
  void cancel(const std::optional<std::string>& port);
  // {"running", "auto", "passed", "failed", "total", "units": [last "station-unit" per unit]}
  json status() const;
  bool running() const;
  // The window closes: every unit is cancelled, and this waits for their end.
  void shutdown();

 private:
  class Sink;
  Env env_;
  PortClaims& claims_;
  LogOpener open_log_;
  RecordAdjust adjust_;
  StationEvents events_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Station> station_;
};

}  // namespace app_lib
