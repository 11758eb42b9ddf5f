#pragma once
// The files a run writes for the user (--events, --usb-trace, --record,
// download --output): never the same file as one it reads, opened without
// blocking, and every write and close failure reported when the run ends.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "common/output_file.hpp"
#include "common/result.hpp"

namespace cli {

// A file the run reads or writes, and what named it ("--events", "the firmware file").
struct NamedFile {
  std::string what;
  std::string path;
};

// Refuses (kind Invalid) an output that is the same file as an input or as
// another output, links and hard links followed, before any output is opened.
// --events, --usb-trace and --sim-script are taken from `ctx`; the command adds
// its own. Empty paths are not files.
tv::Status check_outputs(const CliContext& ctx, const std::vector<NamedFile>& inputs,
                         const std::vector<NamedFile>& outputs = {});

// Opens an output file and keeps it in `ctx`, so that close_outputs reports it.
tv::Result<std::shared_ptr<tv::OutputFile>> open_output(CliContext& ctx, std::string what, const std::string& path,
                                                        tv::OutputMode mode);

// Closes every output file opened so far; the first failure (kind Output), reported once.
tv::Status close_outputs(CliContext& ctx);

// Puts `bytes` at `path` whole: a regular file (also behind a link) or a missing
// name is replaced in one step, a FIFO or character device is written through.
tv::Status write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace cli
