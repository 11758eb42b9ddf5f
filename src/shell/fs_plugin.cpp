#include "shell/fs_plugin.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "shell/text.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

tv::Result<std::string> string_arg(std::string_view command, const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return tv::err(std::string(command) + ": argument `" + key + "` must be a string");
  return args[key].get<std::string>();
}

bool bool_arg(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

std::string io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return std::string(what) + " " + path.string() + ": " + ec.message();
}

tv::Result<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return tv::err("cannot read " + path.string() + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return tv::err("cannot read " + path.string() + ": " +
                   std::make_error_code(std::errc::no_such_file_or_directory).message());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tv::err("cannot read " + path.string());
  return data;
}

}  // namespace

tv::Result<PluginAnswer> FsPlugin::call(std::string_view command, const json& args) {
  if (command == "fs:read_text_file_lines_next") return read_lines_next(args);

  auto raw = string_arg(command, args, "path");
  if (!raw) return raw.err();
  auto path = scope_.check(fs::path(*raw));
  if (!path) return path.err();
  std::error_code ec;

  if (command == "fs:exists") {
    const bool exists = fs::exists(*path, ec);
    return PluginAnswer{exists && !ec, std::nullopt};
  }
  if (command == "fs:mkdir") {
    if (bool_arg(args, "recursive")) {
      fs::create_directories(*path, ec);
    } else if (!fs::create_directory(*path, ec) && !ec) {
      ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) return tv::err(io_error("cannot create directory", *path, ec));
    return PluginAnswer{nullptr, std::nullopt};
  }
  if (command == "fs:read_dir") {
    json entries = json::array();
    std::vector<fs::directory_entry> list;
    for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) list.push_back(*it);
    if (ec) return tv::err(io_error("cannot read directory", *path, ec));
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : list) {
      std::error_code e2;
      const bool symlink = entry.is_symlink(e2);
      entries.push_back(json{{"name", utf8_lossy(entry.path().filename().string())},
                             {"isDirectory", entry.is_directory(e2)},
                             {"isFile", entry.is_regular_file(e2)},
                             {"isSymlink", symlink}});
    }
    return PluginAnswer{std::move(entries), std::nullopt};
  }
  if (command == "fs:read_file") {
    auto data = read_whole(*path);
    if (!data) return data.err();
    return PluginAnswer{nullptr, std::vector<std::uint8_t>(data->begin(), data->end())};
  }
  if (command == "fs:read_text_file") {
    auto data = read_whole(*path);
    if (!data) return data.err();
    return PluginAnswer{utf8_lossy(*data), std::nullopt};
  }
  if (command == "fs:read_text_file_lines") {
    if (fs::is_directory(*path, ec)) return tv::err("cannot read " + path->string() + ": is a directory");
    auto reader = std::make_shared<Reader>();
    reader->in.open(*path, std::ios::binary);
    if (!reader->in) return tv::err("cannot read " + path->string());
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    readers_.emplace(id, std::move(reader));
    return PluginAnswer{id, std::nullopt};
  }
  return tv::err("unknown command " + std::string(command));
}

tv::Result<PluginAnswer> FsPlugin::read_lines_next(const json& args) {
  if (!args.is_object() || !args.contains("id") || !args["id"].is_number_unsigned())
    return tv::err("fs:read_text_file_lines_next: argument `id` must be a reader id");
  const auto id = args["id"].get<std::uint64_t>();
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mutex_);
    const auto it = readers_.find(id);
    if (it == readers_.end()) return tv::err("unknown reader id " + std::to_string(id));
    reader = it->second;
  }
  std::lock_guard reading(reader->mutex);
  json lines = json::array();
  std::string line;
  bool done = false;
  while (lines.size() < kLinesPerBatch) {
    if (!std::getline(reader->in, line)) {
      done = true;
      break;
    }
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(utf8_lossy(line));
  }
  if (!done && reader->in.peek() == std::char_traits<char>::eof()) done = true;
  if (done) {
    std::lock_guard lock(mutex_);
    readers_.erase(id);
  }
  return PluginAnswer{json{{"lines", std::move(lines)}, {"done", done}}, std::nullopt};
}

}  // namespace shell
