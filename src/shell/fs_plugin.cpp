/*
 * Runs the page's file commands on a small pool of threads: submit queues a task, work takes it
 * and passes the answer of `call` to its callback. A path goes through the scope's grant and is
 * then opened relative to the granted handle. Reading by lines spans several calls: one opens a
 * Reader and returns its id, later ones fetch batches until the end, an error or idleness removes
 * it. pool_mutex_ guards the queue and the stop flag, mutex_ the table of readers, and each Reader
 * has a lock of its own for its file and buffer.
 */
#include "shell/fs_plugin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/input_file.hpp"
#include "common/messages.hpp"
#include "common/text.hpp"

namespace shell {

namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;

// Looks at an entry without reading it: a FIFO must not block, nor a device
// be set off, just to answer whether it exists.
#ifdef O_PATH
constexpr int kProbe = O_PATH;
#else
// O_NONBLOCK keeps a FIFO from waiting for its other end, O_NOCTTY keeps a terminal from becoming
// the controlling one. Unlike O_PATH, this open needs read permission on the entry.
constexpr int kProbe = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif

bool bool_arg(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// ELOOP and EXDEV are how the scope's open reports a symbolic link and a path leading out of the
// handle, so both are worded as a forbidden path and not as a system failure.
std::string os_error(std::string_view what, const std::string& shown, int error) {
  if (error == ELOOP) return "forbidden path: " + shown + " (symbolic link)";
  if (error == EXDEV) return "forbidden path: " + shown;
  return std::string(what) + " " + shown + ": " + std::generic_category().message(error);
}

std::string too_large(const std::string& shown) {
  return "cannot read " + shown + ": " + tv::msg::larger_than(FsPlugin::kMaxFileBytes);
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Empty pieces are dropped: "a//b/" gives "a" and "b", and an empty path gives no parts.
std::vector<std::string> split(std::string_view rel) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start < rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) parts.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A regular file opened for reading. Anything else is refused before a byte
// is read: a FIFO would block its reader for good. O_NONBLOCK keeps the open
// itself from waiting for a writer.
tv::Result<Fd> open_regular(const FsScope& scope, const Granted& where, const std::string& shown) {
  Opened opened = scope.open(where, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (opened.error) return tv::err(os_error("cannot read", shown, opened.error));
  // Checks the open descriptor and not the name, so the file that was checked is the one that gets
  // read.
  if (auto checked = tv::check_regular(opened.fd.get(), FsPlugin::kMaxFileBytes); !checked)
    return tv::err("cannot read " + shown + ": " + checked.error());
  return std::move(opened.fd);
}

tv::Result<std::vector<std::uint8_t>> read_all(const FsScope& scope, const Granted& where, const std::string& shown) {
  TV_ASSIGN_OR_RETURN(auto fd, open_regular(scope, where, shown));
  // The limit is passed again because the file can grow after the check.
  auto data = tv::read_to_end(fd.get(), FsPlugin::kMaxFileBytes);
  if (!data) return tv::err("cannot read " + shown + ": " + data.error());
  return data;
}

}  // namespace

// Must not run on one of the workers, for instance from a `done` callback, as a thread cannot join
// itself.
FsPlugin::~FsPlugin() {
  {
    std::lock_guard lock(pool_mutex_);
    // Set under the lock, so a worker about to wait cannot miss the wake-up.
    stopping_ = true;
    queue_.clear();
  }
  pool_wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void FsPlugin::submit(std::string command, json args, Done done) {
  {
    std::lock_guard lock(pool_mutex_);
    // Running tasks have left the queue: with four under way and 256 waiting, the next call is
    // refused.
    if (!stopping_ && queue_.size() < kMaxQueued) {
      while (workers_.size() < kThreads) workers_.emplace_back([this] { work(); });
      queue_.push_back(Task{std::move(command), std::move(args), std::move(done)});
      pool_wake_.notify_one();
      return;
    }
  }
  // Reached with the lock released and `done` not yet moved from, so the callback may itself call
  // submit.
  done(tv::err("file-system plugin busy: too many calls waiting"));
}

void FsPlugin::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(pool_mutex_);
      pool_wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over waiting tasks, so a worker leaves after its current one.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without pool_mutex_; otherwise the workers would take turns instead of working in
    // parallel.
    task.done(call(task.command, task.args));
  }
}

void FsPlugin::expire_idle_readers() {
  const tv::Duration now = clock_.now();
  // Erasing drops the table's reference only: a batch being read holds its own and finishes.
  std::erase_if(readers_, [&](const auto& entry) { return now - entry.second->last_used >= kReaderIdle; });
}

tv::Result<PluginAnswer> FsPlugin::call(std::string_view command, const json& args) {
  {
    std::lock_guard lock(mutex_);
    // There is no timer, so an idle reader keeps its file open until some later call gets here. As
    // this precedes the lookup, a reader idle for the full time is already unknown to its own next
    // call.
    expire_idle_readers();
  }
  if (command == "fs:read_text_file_lines_next") return read_lines_next(args);

  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return tv::err(std::string(command) + ": argument `path` must be a string");
  const std::string& shown = args["path"].get_ref<const std::string&>();
  auto where = scope_.grant(shown);
  if (!where) return where.err();

  if (command == "fs:exists") {
    const Opened opened = scope_.open(*where, kProbe);
    if (!opened.error) return PluginAnswer{true, std::nullopt};
    // ENOTDIR means that a file stands where the path needs a directory, so nothing can exist
    // below it. A symbolic link is neither yes nor no but an error.
    if (opened.error == ENOENT || opened.error == ENOTDIR) return PluginAnswer{false, std::nullopt};
    return tv::err(os_error("cannot check", shown, opened.error));
  }
  if (command == "fs:mkdir") {
    // Each level is created and then entered through its handle, so a level
    // swapped for a link is refused instead of followed.
    const auto parts = split(where->rel);
    // For "a/b" this makes "a" below the handle, opens it, then makes "b" inside it. With an empty
    // path, the picked folder itself, it succeeds without doing anything, while the plain form
    // answers EEXIST.
    if (bool_arg(args, "recursive")) {
      Fd dir;
      int at = where->base;
      for (const auto& part : parts) {
        // An existing level is fine here; if it is not a directory, the O_DIRECTORY open below
        // fails.
        if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST)
          return tv::err(os_error("cannot create directory", shown, errno));
        Opened next = scope_.open(Granted{at, part}, kProbe | O_DIRECTORY);
        if (next.error) return tv::err(os_error("cannot create directory", shown, next.error));
        // Closes the previous level, which is no longer needed now that the next one is open; `at`
        // just borrows the number from `dir`.
        dir = std::move(next.fd);
        at = dir.get();
      }
    } else {
      if (parts.empty()) return tv::err(os_error("cannot create directory", shown, EEXIST));
      const std::string& leaf = parts.back();
      // "a/b" leaves "a/", and a single name leaves an empty path, which stands for the handle
      // itself. This relies on grant giving paths without a trailing slash.
      const std::string parent = where->rel.substr(0, where->rel.size() - leaf.size());
      const Opened dir = scope_.open(Granted{where->base, parent}, kProbe | O_DIRECTORY);
      if (dir.error) return tv::err(os_error("cannot create directory", shown, dir.error));
      if (::mkdirat(dir.fd.get(), leaf.c_str(), 0777) != 0)
        return tv::err(os_error("cannot create directory", shown, errno));
    }
    return PluginAnswer{nullptr, std::nullopt};
  }
  if (command == "fs:read_dir") {
    Opened opened = scope_.open(*where, O_RDONLY | O_DIRECTORY);
    if (opened.error) return tv::err(os_error("cannot read directory", shown, opened.error));
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(opened.fd.get()));
    if (!dir) return tv::err(os_error("cannot read directory", shown, errno));
    // From here the DIR stream owns the descriptor and closedir closes it; keeping it in `opened`
    // too would close it twice. Had fdopendir failed, `opened` would still close it.
    opened.fd.release();
    struct Item {
      std::string name;
      bool directory, file, symlink;
    };
    std::vector<Item> items;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        // A link is reported as a link; what it points to is none of the page's business.
        struct stat st;
        // An entry that vanished since readdir, like a device or a socket, is listed with all
        // three flags false.
        const bool known = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        items.push_back(Item{std::string(name), known && S_ISDIR(st.st_mode), known && S_ISREG(st.st_mode),
                             known && S_ISLNK(st.st_mode)});
      }
      // readdir returns null both at the end and on failure, and errno alone tells them apart, so
      // what fstatat may have left there is cleared.
      errno = 0;
    }
    if (errno != 0) return tv::err(os_error("cannot read directory", shown, errno));
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    json entries = json::array();
    for (const auto& item : items) {
      // File names can be any bytes, but JSON text must be UTF-8.
      entries.push_back(json{{"name", tv::utf8_lossy(item.name)},
                             {"isDirectory", item.directory},
                             {"isFile", item.file},
                             {"isSymlink", item.symlink}});
    }
    return PluginAnswer{std::move(entries), std::nullopt};
  }
  if (command == "fs:read_file") {
    TV_ASSIGN_OR_RETURN(auto data, read_all(scope_, *where, shown));
    return PluginAnswer{nullptr, std::move(data)};
  }
  if (command == "fs:read_text_file") {
    TV_ASSIGN_OR_RETURN(const auto data, read_all(scope_, *where, shown));
    return PluginAnswer{tv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())),
                        std::nullopt};
  }
  if (command == "fs:read_text_file_lines") return read_lines_open(*where, shown);
  return tv::err("unknown command " + std::string(command));
}

tv::Result<PluginAnswer> FsPlugin::read_lines_open(const Granted& where, const std::string& shown) {
  // Opened before taking mutex_, so a slow open does not hold up other readers.
  TV_ASSIGN_OR_RETURN(auto fd, open_regular(scope_, where, shown));
  auto reader = std::make_shared<Reader>();
  reader->fd = std::move(fd);
  reader->shown = shown;
  std::lock_guard lock(mutex_);
  // Readers the page never drains would otherwise hold their files for the rest of the run.
  if (readers_.size() >= kMaxReaders)
    return tv::err("too many line readers open (at most 16): read one to its end or leave it idle for 60 s");
  reader->last_used = clock_.now();
  // Ids count up and are not reused, so a stale id cannot reach another reader's file.
  const std::uint64_t id = next_id_++;
  readers_.emplace(id, std::move(reader));
  return PluginAnswer{id, std::nullopt};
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
    // The shared reference keeps the reader alive if it is erased from the table during the batch.
    reader = it->second;
    reader->last_used = clock_.now();
  }
  // Calls with the same id take their batches one after the other. mutex_ is taken again below
  // while this lock is held, so no code may lock a reader while holding mutex_.
  std::lock_guard reading(reader->mutex);
  json lines = json::array();
  std::string line;
  bool done = false;
  tv::Status failed;
  while (lines.size() < kLinesPerBatch) {
    auto got = reader->next_line(line);
    if (!got) {
      failed = got.err();
      break;
    }
    if (!*got) {
      done = true;
      break;
    }
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(tv::utf8_lossy(line));
  }
  // A full batch does not show whether more follows. Looking ahead lets a file of exactly 1000
  // lines report done at once, not through an extra empty batch.
  if (failed.ok() && !done) {
    auto end = reader->at_end();
    if (end) {
      done = *end;
    } else {
      failed = end.err();
    }
  }
  // A read error also ends the reader: its id is dropped and the lines gathered in this batch are
  // not handed out.
  if (done || !failed.ok()) {
    std::lock_guard lock(mutex_);
    readers_.erase(id);
  }
  if (!failed.ok()) return failed.err();
  return PluginAnswer{json{{"lines", std::move(lines)}, {"done", done}}, std::nullopt};
}

tv::Status FsPlugin::Reader::read_more() {
  // Drops the lines already handed out, so the buffer holds just the unfinished line and the new
  // chunk. Absolute offsets become invalid here; those counted from `pos` stay right.
  buffer.erase(0, pos);
  pos = 0;
  const std::size_t used = buffer.size();
  buffer.resize(used + kChunk);
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data() + used, kChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int error = errno;
    buffer.resize(used);
    return tv::err(os_error("cannot read", shown, error));
  }
  buffer.resize(used + static_cast<std::size_t>(n));
  if (n == 0) eof = true;
  total += static_cast<std::size_t>(n);
  // `total` counts all bytes read so far, so a file that grows while being read is stopped too.
  // Exactly 64 MiB still passes.
  if (total > kMaxFileBytes) return tv::err(too_large(shown));
  return {};
}

// With "ab" buffered and no newline, `scanned` becomes 2; after read_more adds "c\n" the search
// resumes at offset 2, and the line is "abc". Without it, a long line would be searched from its
// start after every chunk.
tv::Result<bool> FsPlugin::Reader::next_line(std::string& line) {
  std::size_t scanned = 0;  // bytes after `pos` known to hold no '\n'
  for (;;) {
    const std::size_t nl = buffer.find('\n', pos + scanned);
    if (nl != std::string::npos) {
      line.assign(buffer, pos, nl - pos);
      pos = nl + 1;
      return true;
    }
    scanned = buffer.size() - pos;
    if (eof) {
      // Nothing left after the last newline is no line: "a\n" gives one line, "a\nb" gives two.
      if (scanned == 0) return false;
      line.assign(buffer, pos);
      pos = buffer.size();
      return true;
    }
    TV_TRY(read_more());
  }
}

tv::Result<bool> FsPlugin::Reader::at_end() {
  if (pos < buffer.size()) return false;
  if (eof) return true;
  // The bytes read here stay in the buffer for the next batch.
  TV_TRY(read_more());
  return pos == buffer.size();
}

}  // namespace shell
