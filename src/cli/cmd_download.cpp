// tonvale-cli download URL [--output FILE]: fetch firmware as the page's
// download command does, into the shared temporary file or into FILE, and
// print the file's path.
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

// A private directory for the download, so that --output never touches the shared file.
tv::Result<fs::path> private_dir() {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "tonvale-download-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr)
    return tv::err(fmt::format("cannot create a temporary directory: {}", std::strerror(errno)));
  return fs::path(pattern);
}

// Fetches into `dir`, then puts the file at `output` in one step.
tv::Status fetch_to(const std::string& url, app_lib::DownloadOptions opt, const fs::path& dir,
                    const std::string& output) {
  opt.temp_dir = dir;
  TV_ASSIGN_OR_RETURN(const std::string fetched, app_lib::download_mva_url(url, opt));
  TV_ASSIGN_OR_RETURN(const auto bytes, app_lib::read_file(fetched));
  const fs::path out(output);
  const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
  return app_lib::replace_file_atomically(parent, out.filename().string(), bytes.data(), bytes.size());
}

tv::Result<std::string> download(const std::string& url, app_lib::DownloadOptions opt, const std::string& output) {
  if (output.empty()) return app_lib::download_mva_url(url, opt);
  TV_ASSIGN_OR_RETURN(const fs::path dir, private_dir());
  const tv::Status moved = fetch_to(url, std::move(opt), dir, output);
  std::error_code ec;
  fs::remove_all(dir, ec);
  TV_TRY(moved);
  return output;
}

}  // namespace

void add_download(CLI::App& app, CliContext& ctx) {
  auto opt = std::make_shared<app_lib::DownloadOptions>();
  auto url = std::make_shared<std::string>();
  auto dir = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("download", "Download firmware (http/https) into cloud_firmware.mva or --output FILE");
  cmd->add_option("url", *url, "Download URL")->required();
  auto* out =
      cmd->add_option("-o,--output", *output, "Write the firmware to FILE instead of the shared temporary file");
  cmd->add_option("--temp-dir", *dir, "Directory of cloud_firmware.mva (default: the system's)")->excludes(out);
  cmd->add_option("--connect-timeout", opt->connect_timeout_ms, "Connect time-out in ms")->capture_default_str();
  cmd->add_option("--stall-timeout", opt->stall_timeout_ms, "Give up after this many ms without data")
      ->capture_default_str();
  cmd->callback([&ctx, opt, url, dir, output] {
    opt->temp_dir = *dir;
    const auto start = std::chrono::steady_clock::now();
    tv::Result<std::string> r = tv::err("");
    {
      ProgressLine line(*url);
      app_lib::DownloadOptions with_progress = *opt;
      with_progress.on_progress = [&line](const app_lib::DownloadProgress& p) {
        line.update(p);
        return true;
      };
      r = download(*url, with_progress, *output);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!r) return fail(ctx, r.err());
    std::error_code ec;
    const auto size = fs::file_size(*r, ec);
    std::fprintf(stderr, "%llu bytes in %s\n", static_cast<unsigned long long>(ec ? 0 : size),
                 human_duration(elapsed).c_str());
    if (ctx.json) {
      json doc = ok_doc();
      doc["path"] = *r;
      doc["bytes"] = ec ? 0 : size;
      doc["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      print_doc(doc);
    } else {
      std::printf("%s\n", tv::printable(*r).c_str());
    }
  });
}

}  // namespace cli
