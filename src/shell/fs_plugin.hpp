#pragma once
// The page's read-only file-system commands ("fs:*"), each limited to the
// scope of paths the user picked.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "shell/fs_scope.hpp"

namespace shell {

using json = nlohmann::ordered_json;

struct PluginAnswer {
  json value;  // the answer, unless `bytes` is set
  std::optional<std::vector<std::uint8_t>> bytes;
};

class FsPlugin {
 public:
  // Lines handed out per read_text_file_lines_next call, at most.
  static constexpr std::size_t kLinesPerBatch = 1000;
  // The most a read hands over, and the most a line reader gets through.
  static constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
  // Line readers open at once; one left idle this long is closed.
  static constexpr std::size_t kMaxReaders = 16;
  static constexpr tv::Duration kReaderIdle = std::chrono::seconds(60);
  // The plugin's own workers, so slow reads never hold up anyone else's pool;
  // calls beyond the queue bound are refused instead of piling up.
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kMaxQueued = 256;

  using Done = std::function<void(tv::Result<PluginAnswer>)>;

  // `clock` times out idle line readers.
  FsPlugin(FsScope& scope, tv::Clock& clock) : scope_(scope), clock_(clock) {}
  FsPlugin(const FsPlugin&) = delete;
  FsPlugin& operator=(const FsPlugin&) = delete;
  // Waits for the calls running now; queued ones are dropped unanswered.
  ~FsPlugin();

  static bool handles(std::string_view command) { return command.starts_with("fs:"); }

  // Safe to call from several threads at once.
  tv::Result<PluginAnswer> call(std::string_view command, const json& args);

  // Runs `call` on the plugin's workers and hands the answer to `done` there
  // (or at once, on the calling thread, when the queue is full).
  void submit(std::string command, json args, Done done);

 private:
  struct Reader {
    std::mutex mutex;  // one batch at a time per reader
    Fd fd;
    std::string shown;
    std::string buffer;
    std::size_t pos = 0;
    bool eof = false;
    std::size_t total = 0;
    tv::Duration last_used{};  // guarded by FsPlugin::mutex_

    // The next line without its '\n'; false at the end of the file.
    tv::Result<bool> next_line(std::string& line);
    tv::Result<bool> at_end();

   private:
    tv::Status read_more();
  };
  struct Task {
    std::string command;
    json args;
    Done done;
  };

  tv::Result<PluginAnswer> read_lines_open(const Granted& where, const std::string& shown);
  tv::Result<PluginAnswer> read_lines_next(const json& args);
  void expire_idle_readers();  // with mutex_ held
  void work();

  FsScope& scope_;
  tv::Clock& clock_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Reader>> readers_;

  std::mutex pool_mutex_;
  std::condition_variable pool_wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;  // started by the first submit
  bool stopping_ = false;
};

}  // namespace shell
