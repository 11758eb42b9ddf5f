#pragma once
// The page's read-only file-system commands ("fs:*"), each limited to the
// scope of paths the user picked.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  explicit FsPlugin(FsScope& scope) : scope_(scope) {}

  static bool handles(std::string_view command) { return command.starts_with("fs:"); }

  // Safe to call from several threads at once.
  tv::Result<PluginAnswer> call(std::string_view command, const json& args);

 private:
  tv::Result<PluginAnswer> read_lines_next(const json& args);

  struct Reader {
    std::mutex mutex;  // one batch at a time per reader
    std::ifstream in;
  };
  FsScope& scope_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Reader>> readers_;
};

}  // namespace shell
