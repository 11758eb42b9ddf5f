/*
 * Guards, opens and closes the files a run writes. check_outputs belongs before any open, since
 * opening for truncation would already destroy an input of the same name. Files from open_output
 * stay listed in the context until close_outputs closes them together and returns the first
 * failure. write_whole_file works apart from that list and finishes its file before it returns.
 */
#include "cli/output_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib_desktop/download.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Options that were not given have empty paths; dropping them keeps two unset options from being
// compared as files.
std::vector<NamedFile> named(std::vector<NamedFile> given, std::initializer_list<NamedFile> more) {
  for (const auto& f : more) given.push_back(f);
  std::erase_if(given, [](const NamedFile& f) { return f.path.empty(); });
  return given;
}

// Where a regular file's new content goes: at the name itself, or, when the
// name is a link, at the file it leads to, so that the link stays a link.
tv::Result<fs::path> replace_target(const std::string& path, tv::OutputKind kind) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and never report one. If it fails,
  // as for a missing name, the path is used as given.
  if (kind == tv::OutputKind::Regular && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // canonical follows the whole chain of links and needs the final file to exist, so a link
    // leading nowhere is refused as Invalid.
    fs::path real = fs::canonical(path, ec);
    if (ec)
      return tv::err(tv::ErrorKind::Invalid, fmt::format("cannot write the output file {}: {}", path, ec.message()));
    return real;
  }
  return fs::path(path);
}

}  // namespace

tv::Status check_outputs(const CliContext& ctx, const std::vector<NamedFile>& inputs,
                         const std::vector<NamedFile>& outputs) {
  const auto in = named(inputs, {{"--sim-script", ctx.sim_script}});
  const auto out = named(outputs, {{"--events", ctx.events}, {"--usb-trace", ctx.usb_trace}});
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& f : in) {
      if (tv::same_file(out[i].path, f.path))
        return tv::err(tv::ErrorKind::Invalid,
                       fmt::format("{} {} is the same file as {} {}: an output must not overwrite an input",
                                   out[i].what, out[i].path, f.what, f.path));
    }
    // Starting at i + 1 compares each pair once and no output with itself: three outputs give 0-1,
    // 0-2 and 1-2.
    for (std::size_t j = i + 1; j < out.size(); ++j) {
      if (tv::same_file(out[i].path, out[j].path))
        return tv::err(tv::ErrorKind::Invalid, fmt::format("{} and {} name the same file {}: give each its own",
                                                           out[i].what, out[j].what, out[i].path));
    }
  }
  return {};
}

tv::Result<std::shared_ptr<tv::OutputFile>> open_output(CliContext& ctx, std::string what, const std::string& path,
                                                        tv::OutputMode mode) {
  TV_ASSIGN_OR_RETURN(auto file, tv::OutputFile::open(std::move(what), path, mode));
  // The context and the caller share ownership, so the object stays valid for a caller still
  // holding it after close_outputs. A file that failed to open is not listed.
  ctx.outputs.push_back(file);
  return file;
}

tv::Status close_outputs(CliContext& ctx) {
  tv::Status first;
  for (auto& file : ctx.outputs) {
    tv::Status closed = file->close();
    // Only the first failure is kept, but the loop goes on so that the remaining files are closed
    // too.
    if (first.ok() && !closed.ok()) first = closed;
  }
  ctx.outputs.clear();
  return first;
}

tv::Status write_whole_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto kind = tv::output_kind(path);
  if (!kind)
    return tv::err(tv::ErrorKind::Invalid, fmt::format("cannot write the output file {}: {}", path, kind.error()));
  if (*kind == tv::OutputKind::Stream) {
    // A device node or FIFO is written through and stays what it is; renaming
    // over it would put a plain file in its place (/dev/null among them).
    TV_ASSIGN_OR_RETURN(auto file, tv::OutputFile::open("output file", path, tv::OutputMode::Truncate));
    file->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The caller learns the outcome from the close, so its status must be passed on.
    return file->close();
  }
  TV_ASSIGN_OR_RETURN(const fs::path target, replace_target(path, *kind));
  // A bare name such as "fw.bin" has no parent path, so the current directory stands in for it.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  tv::Status replaced =
      app_lib::replace_file_atomically(parent, target.filename().string(), bytes.data(), bytes.size());
  // Output maps to exit code 9, whereas the Invalid errors above, found before anything is
  // written, map to 2.
  if (!replaced)
    return tv::err(tv::ErrorKind::Output, fmt::format("cannot write the output file {}: {}", path, replaced.error()));
  return {};
}

}  // namespace cli
