#pragma once
// The single entry for the page's command calls: exact name matching,
// argument decoding in table order, inline commands one at a time on the
// command thread, task commands on an executor (the blocking pool).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "lib_desktop/blocking_pool.hpp"
#include "lib_desktop/download.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/executor.hpp"
#include "lib_desktop/temp_file.hpp"

namespace app_lib {

struct Call {
  std::string name;
  // The payload as JSON text (normally an object).
  std::string args_json = "{}";
  // Set when the page sent a raw bytes payload instead of JSON.
  std::optional<std::vector<std::uint8_t>> raw_payload;
  // Byte arguments that the bridge carried in a compact envelope and expanded
  // natively; a key here stands for the same key of args_json.
  std::map<std::string, std::vector<std::uint8_t>> bulk_bytes;
};

struct Answer {
  bool ok = false;
  std::string body;  // JSON text of the value when ok, else the error text
  // A failure's kind, for callers that decide by it (the CLI's exit status);
  // the page gets the text only.
  tv::ErrorKind kind = tv::ErrorKind::Other;
};

using Responder = std::function<void(Answer)>;

struct FlashState;
struct UsbState;
struct RecordContext;

struct DispatcherOptions {
  // The temporary directory under which the dispatcher makes its private
  // folder for downloads and saved bytes (empty: $TMPDIR, or /tmp).
  std::filesystem::path temp_dir;
  // The download time-outs. Without a clock of its own a download runs on
  // the Env's; `on_progress` is called beside the "download-progress" events.
  DownloadOptions download;
  // Where a flash job's "[level] msg" lines are written (null: standard error).
  std::ostream* flash_log = nullptr;
  // Where the meter monitor's diagnostic line goes (null: standard output).
  std::ostream* monitor_diag = nullptr;
  // Blocking pool: most threads at once, and how long an idle one is kept.
  std::size_t pool_threads = 64;
  std::chrono::milliseconds pool_idle{30000};
  // Opens the station's production log; the shell grants only what the user
  // picked in the save dialog (null: every log is refused).
  std::function<tv::Result<tv::Fd>(const std::string& path)> open_log;
  // Tests pin what production records read from the machine.
  std::function<void(RecordContext&)> adjust_record;
  // Where task bodies and downloads run instead of the dispatcher's own
  // threads (tests drive it). It must outlive the dispatcher; a task it starts
  // once the dispatcher is gone answers "Command {name} was not run: shutting
  // down" and touches nothing else.
  Executor* executor = nullptr;
};

class Dispatcher {
 public:
  explicit Dispatcher(Env env, DispatcherOptions options = {});
  // Stops taking calls, asks a running flash or download to stop and cancels
  // the station's units, waiting for them to end; answers
  // the queued inline calls "Command {name} was not run: shutting down", waits
  // for the task bodies running now, and (own pool) answers its queued tasks
  // the same way. No task touches the dispatcher after this returns.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the call and returns at once; `respond` runs exactly once, on a
  // worker thread (never the caller's). Inline commands run in arrival order on
  // one command thread; task commands (flash_mva, get_monitor_data) on the
  // blocking pool; download_mva_url on a thread of its own, one download at a
  // time: a second one while the first is in flight (queued or running) is
  // answered "Another download is already running" at once. cancel_flash and
  // cancel_download bypass all of them: their flag is stored before invoke
  // returns (a download still waiting for its thread is cancelled too) and the
  // answer goes out on a thread of its own, however busy the others are.
  void invoke(Call call, Responder respond);

  // Runs the call to completion on the calling thread (CLI and tests).
  Answer invoke_sync(Call call);

  // The managed state, created with the dispatcher (the setup hook's records).
  UsbState& usb_state();
  FlashState& flash_state();
  // Where downloads and saved bytes are stored; removed with the dispatcher.
  FirmwareFolder& firmware_folder();

  // What to ask before the window closes: a question while a flash or the
  // station runs, nothing otherwise.
  std::optional<std::string> close_question();

  // Cancels the station's units and waits until each has ended and been logged.
  void end_station();

  // Threads the blocking pool holds now (0 with an executor of the caller's).
  std::size_t pool_threads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib
