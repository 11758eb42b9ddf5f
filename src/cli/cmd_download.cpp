// tonvale-cli download URL [--output FILE]: fetch firmware as the page's
// download command does, into the shared temporary file or into FILE, and
// print the file's path.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "lib_desktop/download.hpp"
#include "lib_desktop/files.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// On a terminal, a line that shows the download is alive while it runs.
class Ticker {
 public:
  explicit Ticker(std::string what) : what_(std::move(what)), tty_(isatty(STDERR_FILENO) != 0) {
    if (!tty_) return;
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) {
        std::fprintf(stderr, "\r\033[Kdownloading %s … %s", what_.c_str(),
                     human_duration(std::chrono::steady_clock::now() - start).c_str());
        std::fflush(stderr);
      }
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
    });
  }
  ~Ticker() {
    if (!tty_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  std::string what_;
  bool tty_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A private directory for the download, so that --output never touches the shared file.
tv::Result<fs::path> private_dir() {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "tonvale-download-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr)
    return tv::err(fmt::format("cannot create a temporary directory: {}", std::strerror(errno)));
  return fs::path(pattern);
}

tv::Result<std::string> download(const std::string& url, app_lib::DownloadOptions opt, const std::string& output) {
  if (output.empty()) return app_lib::download_mva_url(url, opt);
  auto dir = private_dir();
  if (!dir) return dir.err();
  opt.temp_dir = *dir;
  auto fetched = app_lib::download_mva_url(url, opt);
  tv::Status moved;
  if (fetched) {
    auto bytes = app_lib::read_file(*fetched);
    const fs::path out(output);
    const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
    moved = bytes ? app_lib::replace_file_atomically(parent, out.filename().string(), bytes->data(), bytes->size())
                  : tv::Status(bytes.err());
  }
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (!fetched) return fetched;
  if (!moved) return moved.err();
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
      Ticker ticker(*url);
      r = download(*url, *opt, *output);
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
      std::printf("%s\n", r->c_str());
    }
  });
}

}  // namespace cli
