// tonvale-cli download URL [--output FILE]: fetch firmware as the page's
// download command does, into cloud_firmware.mva in a private folder of its
// own under the temporary directory, or into FILE, and print the file's path.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/output_files.hpp"
#include "cli/progress.hpp"
#include "common/text.hpp"
#include "lib_desktop/download.hpp"
#include "lib_desktop/files.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// On a terminal, one line redrawn in place: bytes so far, of how many, and the rate.
class ProgressLine {
 public:
  explicit ProgressLine(std::string what) : what_(std::move(what)), tty_(isatty(STDERR_FILENO) != 0) {}
  ~ProgressLine() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(const app_lib::DownloadProgress& p) {
    if (!tty_ || p.finished) return;
    // About five redraws a second are plenty for a person.
    if (drawn_ && p.elapsed - last_ < std::chrono::milliseconds(200)) return;
    last_ = p.elapsed;
    drawn_ = true;
    const double secs = std::chrono::duration<double>(p.elapsed).count();
    std::string of =
        p.expected
            ? fmt::format(
                  " of {} ({:.0f} %)", human_bytes(static_cast<double>(*p.expected)),
                  *p.expected ? 100.0 * static_cast<double>(p.received) / static_cast<double>(*p.expected) : 100.0)
            : std::string();
    std::string rate =
        secs > 0 ? fmt::format(" at {}/s", human_bytes(static_cast<double>(p.received) / secs)) : std::string();
    std::fprintf(stderr, "\r\033[Kdownloading %s: %s%s%s", tv::printable(what_).c_str(),
                 human_bytes(static_cast<double>(p.received)).c_str(), of.c_str(), rate.c_str());
    std::fflush(stderr);
  }

 private:
  std::string what_;
  bool tty_;
  bool drawn_ = false;
  tv::Duration last_{0};
};

// The path written and its size.
struct Downloaded {
  std::string path;
  std::uint64_t bytes = 0;
};

tv::Result<Downloaded> download(const std::string& url, const app_lib::DownloadOptions& opt,
                                const std::string& temp_dir, const std::string& output) {
  if (output.empty()) {
    // A folder of this run's own, kept: the path printed is what the user came for.
    app_lib::FirmwareFolder folder{fs::path(temp_dir)};
    TV_ASSIGN_OR_RETURN(std::string path, app_lib::download_mva_url(url, opt, folder));
    folder.keep();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return Downloaded{std::move(path), ec ? 0 : size};
  }
  // Refused before anything is fetched: a directory, a block device, a link to nothing.
  if (auto kind = tv::output_kind(output); !kind)
    return tv::err(tv::ErrorKind::Invalid, fmt::format("cannot write the output file {}: {}", output, kind.error()));
  TV_ASSIGN_OR_RETURN(const auto fetched, app_lib::fetch_firmware(url, opt));
  TV_TRY(write_whole_file(output, fetched.body));
  return Downloaded{output, fetched.body.size()};
}

}  // namespace

void add_download(CLI::App& app, CliContext& ctx) {
  auto opt = std::make_shared<app_lib::DownloadOptions>();
  auto url = std::make_shared<std::string>();
  auto dir = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "download", "Download firmware (http/https) into a private folder's cloud_firmware.mva or --output FILE");
  cmd->add_option("url", *url, "Download URL")->required();
  auto* out =
      cmd->add_option("-o,--output", *output, "Write the firmware to FILE instead of a private temporary folder");
  cmd->add_option("--temp-dir", *dir, "Directory under which the private folder is made (default: the system's)")
      ->excludes(out);
  cmd->add_option("--connect-timeout", opt->connect_timeout_ms, "Connect time-out in ms")->capture_default_str();
  cmd->add_option("--stall-timeout", opt->stall_timeout_ms, "Give up after this many ms without data")
      ->capture_default_str();
  cmd->callback([&ctx, opt, url, dir, output] {
    const auto start = std::chrono::steady_clock::now();
    tv::Result<Downloaded> r = tv::err("");
    {
      ProgressLine line(*url);
      app_lib::DownloadOptions with_progress = *opt;
      with_progress.on_progress = [&line](const app_lib::DownloadProgress& p) {
        line.update(p);
        return true;
      };
      r = download(*url, with_progress, *dir, *output);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!r) return fail(ctx, r.err());
    std::fprintf(stderr, "%llu bytes in %s\n", static_cast<unsigned long long>(r->bytes),
                 human_duration(elapsed).c_str());
    if (ctx.json) {
      json doc = ok_doc();
      doc["path"] = r->path;
      doc["bytes"] = r->bytes;
      doc["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      print_doc(doc);
    } else {
      std::printf("%s\n", tv::printable(r->path).c_str());
    }
  });
}

}  // namespace cli
