/*
 * Runs the file-system commands against a private tree in the temp directory and checks both the
 * answers and what is left on disk. A test widens the shared scope with allow(), then sends
 * commands through the plugin, which answers with a value, with bytes or with an error text. Line
 * readers add state between calls: opening one yields an id, each following call hands that id
 * back, and a virtual clock decides when idle ones lapse. The last tests open paths directly below
 * a held directory handle and race the commands against a directory that is being swapped for a
 * link, with both resolvers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "shell/fs_plugin.hpp"
#include "shell/fs_scope.hpp"

namespace {

namespace fs = std::filesystem;
using shell::FsPlugin;
using shell::json;
using Answer = tv::Result<shell::PluginAnswer>;

// Reads from the current position until read() returns 0 or fails, so an error looks like the end
// of the file. The descriptor stays open and belongs to the caller.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The listing holds a descriptor of its own, which is counted too. Only differences between two
// calls mean anything.
std::size_t open_fds() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A private tree:  picked/{a.txt, sub/b.bin, link-out -> ../secret.txt, link-in -> sub}
//                  picked2/  secret.txt
class FsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's trees.
    root_ = fs::temp_directory_path() / ("tonvale-fs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "picked" / "sub");
    fs::create_directories(root_ / "picked2");
    write(root_ / "picked" / "a.txt", "alpha\n");
    // The length is spelled out because the data starts with a NUL, where a plain C string would
    // end.
    write(root_ / "picked" / "sub" / "b.bin", std::string("\x00\x01\xFF\x80", 4));
    write(root_ / "secret.txt", "secret\n");
    // A relative target is resolved from the link's own directory, so this one reaches secret.txt
    // in root_, outside picked/.
    fs::create_symlink("../secret.txt", root_ / "picked" / "link-out");
    fs::create_symlink("sub", root_ / "picked" / "link-in");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the data can be read back right
  // after. An existing file is replaced.
  static void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

  // Takes `extra` by value because it adds the path to it; a "path" already in there would be
  // overwritten.
  Answer call(const std::string& command, const fs::path& path, json extra = json::object()) {
    extra["path"] = path.string();
    return plugin_.call(command, extra);
  }
  // Asks for the next batch of the reader whose id an earlier fs:read_text_file_lines answered.
  Answer next(const json& id) { return plugin_.call("fs:read_text_file_lines_next", json{{"id", id}}); }

  fs::path root_;
  // Time moves only by advance(), so the idle limit is tested without waiting.
  tv::VirtualClock clock_;
  // Starts with nothing granted. The scope and the clock are declared before the plugin, so they
  // exist when it is built and outlive it; later allow() calls take effect in it.
  shell::FsScope scope_;
  FsPlugin plugin_{scope_, clock_};
};

TEST_F(FsPluginTest, NothingIsReachableBeforeTheUserPicks) {
  for (const char* command :
       {"fs:exists", "fs:read_text_file", "fs:read_file", "fs:read_dir", "fs:read_text_file_lines"}) {
    // Even fs:exists is refused, so the page cannot find out which files exist outside the scope.
    auto r = call(command, root_ / "picked" / "a.txt");
    ASSERT_FALSE(r.ok()) << command;
    EXPECT_TRUE(r.error().starts_with("forbidden path: " + (root_ / "picked" / "a.txt").string())) << r.error();
  }
  auto mk = call("fs:mkdir", root_ / "new");
  EXPECT_FALSE(mk.ok());
  // The disk is checked as well: a command could answer with an error and still have made the
  // directory.
  EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(FsPluginTest, APickedFileGrantsThatFileOnly) {
  // Granting a file opens neither its directory for listing nor the files beside it, as the last
  // two calls check.
  scope_.allow(root_ / "picked" / "a.txt");
  auto text = call("fs:read_text_file", root_ / "picked" / "a.txt");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->value, "alpha\n");
  EXPECT_FALSE(call("fs:read_dir", root_ / "picked").ok());
  EXPECT_FALSE(call("fs:read_file", root_ / "picked" / "sub" / "b.bin").ok());
}

TEST_F(FsPluginTest, APickIsReachableByTheNameUsedAndByItsRealName) {
  // A link above the picked places: alias/ leads to picked/, so each pick has two names.
  fs::create_directory_symlink("picked", root_ / "alias");
  scope_.allow(root_ / "alias" / "a.txt");
  scope_.allow(root_ / "alias" / "sub");
  for (const fs::path& path : {root_ / "alias" / "a.txt", root_ / "picked" / "a.txt", root_ / "alias" / "sub" / "b.bin",
                               root_ / "picked" / "sub" / "b.bin"}) {
    EXPECT_TRUE(call("fs:read_file", path).ok()) << path;
  }
}

TEST_F(FsPluginTest, APickedDirectoryGrantsItsTreeButNothingThatEscapesIt) {
  scope_.allow(root_ / "picked");
  EXPECT_TRUE(call("fs:read_file", root_ / "picked" / "sub" / "b.bin").ok());
  // A ".." is no reason to refuse by itself: sub/../a.txt is picked/a.txt, which stays inside.
  EXPECT_TRUE(call("fs:read_file", root_ / "picked" / "sub" / ".." / "a.txt").ok());
  // Each of these names a place outside the picked directory.
  const fs::path escapes[] = {
      root_ / "picked" / ".." / "secret.txt",
      root_ / "picked" / "sub" / ".." / ".." / "secret.txt",
      root_ / "picked" / "missing" / ".." / ".." / "secret.txt",
      root_ / "picked" / "link-out",  // symbolic link to a file outside
      root_ / "picked2",              // shares a name prefix, not a parent
  };
  // Climbing is counted over the path as written: sub/../../secret.txt leaves sub, then picked,
  // and ends in root_. A directory on the way that does not exist makes no difference.
  for (const auto& path : escapes) {
    auto r = call("fs:read_text_file", path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().starts_with("forbidden path: " + path.string())) << r.error();
  }
  // A relative path gets an error of its own, since what it names would depend on the working
  // directory.
  auto relative = plugin_.call("fs:exists", json{{"path", "picked/a.txt"}});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "path must be absolute: picked/a.txt");
}

TEST_F(FsPluginTest, NoCommandFollowsALinkEvenOneThatStaysInside) {
  scope_.allow(root_ / "picked");
  // link-in leads to sub/, which is granted, so these refusals cannot be explained by the target
  // alone.
  const std::pair<const char*, fs::path> cases[] = {
      {"fs:read_file", root_ / "picked" / "link-in" / "b.bin"},   {"fs:read_text_file", root_ / "picked" / "link-out"},
      {"fs:read_text_file_lines", root_ / "picked" / "link-out"}, {"fs:read_dir", root_ / "picked" / "link-in"},
      {"fs:exists", root_ / "picked" / "link-in" / "b.bin"},      {"fs:mkdir", root_ / "picked" / "link-in" / "new"},
  };
  for (const auto& [command, path] : cases) {
    // `recursive` goes along with each command, so that mkdir is tried in its more permissive
    // form.
    auto r = call(command, path, json{{"recursive", true}});
    ASSERT_FALSE(r.ok()) << command;
    // The message carries the path as the page gave it, not the place the link leads to.
    EXPECT_EQ(r.error(), "forbidden path: " + path.string() + " (symbolic link)") << command;
  }
  // Following link-in would have made the directory in sub/, so that is where to look.
  EXPECT_FALSE(fs::exists(root_ / "picked" / "sub" / "new"));
}

TEST_F(FsPluginTest, APathHoldingANulIsRefusedNeverCut) {
  scope_.allow(root_ / "picked" / "a.txt");
  scope_.allow(root_ / "picked" / "sub");
  // Cut at the NUL, each would name a granted place.
  const std::string with_nul[] = {
      (root_ / "picked" / "a.txt").string() + std::string("\0/../../secret.txt", 18),
      (root_ / "picked" / "sub").string() + std::string("\0", 1),
      (root_ / "picked" / "sub").string() + std::string("/x\0y", 4),
  };
  for (const char* command :
       {"fs:exists", "fs:read_text_file", "fs:read_file", "fs:read_dir", "fs:read_text_file_lines", "fs:mkdir"}) {
    for (const auto& path : with_nul) {
      auto r = plugin_.call(command, json{{"path", path}, {"recursive", true}});
      ASSERT_FALSE(r.ok()) << command;
      EXPECT_EQ(r.error(), "invalid path: contains a NUL character") << command;
    }
  }
  // The third path cut short is sub/x, which a recursive mkdir would have created.
  EXPECT_FALSE(fs::exists(root_ / "picked" / "sub" / "x"));

  // The same rule on the granting side. Cut at the NUL, the pick would be all of picked/ instead
  // of something odd below it. A fresh scope is needed because scope_ already grants a.txt.
  shell::FsScope scope;
  scope.allow(fs::path((root_ / "picked").string() + std::string("\0/sub", 5)));
  EXPECT_FALSE(scope.grant((root_ / "picked" / "a.txt").string()).ok());
}

TEST_F(FsPluginTest, ReadsAnswerWhatIsOnDisk) {
  scope_.allow(root_ / "picked");
  auto bytes = call("fs:read_file", root_ / "picked" / "sub" / "b.bin");
  ASSERT_TRUE(bytes.ok());
  // Raw bytes travel in a field of their own, beside the JSON value that the other commands answer
  // with.
  ASSERT_TRUE(bytes->bytes.has_value());
  EXPECT_EQ(*bytes->bytes, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF, 0x80}));

  // Invalid UTF-8 becomes U+FFFD instead of breaking the JSON answer.
  auto text = call("fs:read_text_file", root_ / "picked" / "sub" / "b.bin");
  ASSERT_TRUE(text.ok());
  // NUL and 0x01 are valid UTF-8 and stay. 0xFF and 0x80 each become the three bytes EF BF BD,
  // which makes 2 + 2 * 3 = 8.
  EXPECT_EQ(text->value, std::string("\x00\x01\xEF\xBF\xBD\xEF\xBF\xBD", 8));

  auto dir = call("fs:read_dir", root_ / "picked");
  ASSERT_TRUE(dir.ok());
  // Arrays compare in order, so the entries must come sorted by name. A link is reported as a link
  // and as nothing else, even when it leads to a directory.
  EXPECT_EQ(dir->value, json::parse(R"([
    {"name":"a.txt","isDirectory":false,"isFile":true,"isSymlink":false},
    {"name":"link-in","isDirectory":false,"isFile":false,"isSymlink":true},
    {"name":"link-out","isDirectory":false,"isFile":false,"isSymlink":true},
    {"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])"));

  // Inside the scope a missing file is the plain answer false and not an error, even when a
  // regular file stands where a directory would have to be.
  for (const auto& [path, expected] : std::vector<std::pair<fs::path, bool>>{
           {root_ / "picked" / "nope.txt", false},
           {root_ / "picked" / "a.txt" / "x", false},
           {root_ / "picked" / "sub" / "b.bin", true},
           {root_ / "picked", true},
       }) {
    auto exists = call("fs:exists", path);
    ASSERT_TRUE(exists.ok()) << path;
    EXPECT_EQ(exists->value, expected) << path;
  }
  auto missing = call("fs:read_file", root_ / "picked" / "nope.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot read " + (root_ / "picked" / "nope.txt").string() + ": No such file or directory");
  auto directory = call("fs:read_file", root_ / "picked" / "sub");
  ASSERT_FALSE(directory.ok());
  // A directory keeps the system's own error text instead of the "not a regular file" that a FIFO
  // gets.
  EXPECT_EQ(directory.error(), "cannot read " + (root_ / "picked" / "sub").string() + ": Is a directory");
}

TEST_F(FsPluginTest, MkdirInsideTheScope) {
  scope_.allow(root_ / "picked");
  EXPECT_FALSE(call("fs:mkdir", root_ / "picked" / "x" / "y").ok());  // parent missing
  ASSERT_TRUE(call("fs:mkdir", root_ / "picked" / "x" / "y", json{{"recursive", true}}).ok());
  EXPECT_TRUE(fs::is_directory(root_ / "picked" / "x" / "y"));
  // The recursive call above has made x, so z now has a parent and needs no flag.
  ASSERT_TRUE(call("fs:mkdir", root_ / "picked" / "x" / "z").ok());
  EXPECT_TRUE(fs::is_directory(root_ / "picked" / "x" / "z"));
  EXPECT_FALSE(call("fs:mkdir", root_ / "picked" / "x").ok());  // already there
  // The granted directory itself is no exception: it exists, so a plain mkdir fails.
  EXPECT_FALSE(call("fs:mkdir", root_ / "picked").ok());
  // With `recursive` a directory that is already there counts as success, but a file in the way,
  // as in the next call, does not.
  EXPECT_TRUE(call("fs:mkdir", root_ / "picked" / "x", json{{"recursive", true}}).ok());
  EXPECT_FALSE(call("fs:mkdir", root_ / "picked" / "a.txt" / "y", json{{"recursive", true}}).ok());
}

TEST_F(FsPluginTest, LineReaderHandsOutBatchesUntilDone) {
  std::string content;
  // Two lines more than a batch holds, so the reader has to carry its position over into a second
  // batch.
  const std::size_t total = FsPlugin::kLinesPerBatch + 2;
  // Lines with an odd index end in "\r\n", the others in "\n", so one file covers both endings.
  for (std::size_t i = 0; i < total; ++i) content += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  content += "tail";  // no final newline
  write(root_ / "picked2" / "lines.txt", content);
  scope_.allow(root_ / "picked2" / "lines.txt");

  auto id = call("fs:read_text_file_lines", root_ / "picked2" / "lines.txt");
  ASSERT_TRUE(id.ok()) << id.error();
  std::vector<std::string> lines;
  bool done = false;
  int batches = 0;
  while (!done) {
    auto batch = next(id->value);
    ASSERT_TRUE(batch.ok()) << batch.error();
    for (const auto& l : batch->value["lines"]) lines.push_back(l.get<std::string>());
    done = batch->value["done"].get<bool>();
    // Lets at most four batches pass, so a reader that never reports `done` fails the test instead
    // of looping forever.
    ASSERT_LT(++batches, 5);
  }
  // `total` lines with a line end plus the unfinished "tail", which counts as a line too.
  ASSERT_EQ(lines.size(), total + 1);
  EXPECT_EQ(lines[1], "line 1");  // "\r\n" stripped
  EXPECT_EQ(lines[total - 1], "line " + std::to_string(total - 1));
  EXPECT_EQ(lines.back(), "tail");

  // The batch that said `done` also closed the reader, so its id is no longer known.
  auto after = next(id->value);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "unknown reader id " + id->value.dump());

  // A file that ends exactly at a batch's end is done with that batch.
  content.clear();
  // With the last line just filling the batch, the reader has to notice the end of the file there
  // and then; otherwise the page would need one more call that brings no lines.
  for (std::size_t i = 0; i < FsPlugin::kLinesPerBatch; ++i) content += "x\n";
  write(root_ / "picked2" / "lines.txt", content);
  id = call("fs:read_text_file_lines", root_ / "picked2" / "lines.txt");
  ASSERT_TRUE(id.ok());
  auto only = next(id->value);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->value["lines"].size(), FsPlugin::kLinesPerBatch);
  EXPECT_EQ(only->value["done"], true);
}

TEST_F(FsPluginTest, LineReadersAreCappedAndIdleOnesExpire) {
  std::string content;
  // Three batches long, so reader 0 can be used twice below and still be open; its third read ends
  // it.
  for (std::size_t i = 0; i < 3 * FsPlugin::kLinesPerBatch; ++i) content += "x\n";
  write(root_ / "picked" / "long.txt", content);
  scope_.allow(root_ / "picked");
  const fs::path file = root_ / "picked" / "long.txt";
  // The baseline for the descriptor counts below; each open reader holds one file.
  const std::size_t fds_before = open_fds();

  std::vector<json> ids;
  for (std::size_t i = 0; i < FsPlugin::kMaxReaders; ++i) {
    auto id = call("fs:read_text_file_lines", file);
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(id->value);
  }
  auto refused = call("fs:read_text_file_lines", file);
  ASSERT_FALSE(refused.ok());
  // The text spells out the numbers, so changing the cap or the idle time means changing this line
  // too.
  EXPECT_EQ(refused.error(), "too many line readers open (at most 16): read one to its end or leave it idle for 60 s");
  // The refused call must not have left its file open either.
  EXPECT_EQ(open_fds(), fds_before + FsPlugin::kMaxReaders);

  // A reader in use keeps its place; the others lapse after the idle time.
  clock_.advance(FsPlugin::kReaderIdle - std::chrono::seconds(1));
  ASSERT_TRUE(next(ids[0]).ok());
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(next(ids[0]).ok());
  auto lapsed = next(ids[1]);
  ASSERT_FALSE(lapsed.ok());
  EXPECT_EQ(lapsed.error(), "unknown reader id " + ids[1].dump());
  // Lapsed readers must give their files back as well as their places; only reader 0 still holds
  // one.
  EXPECT_EQ(open_fds(), fds_before + 1);

  // Reading to the end frees the place at once.
  for (std::size_t i = 1; i < FsPlugin::kMaxReaders; ++i) ASSERT_TRUE(call("fs:read_text_file_lines", file).ok());
  EXPECT_FALSE(call("fs:read_text_file_lines", file).ok());
  // The third and last batch of reader 0. With it the place is free, so the open that was just
  // refused now succeeds without the clock moving.
  auto last = next(ids[0]);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->value["done"], true);
  EXPECT_TRUE(call("fs:read_text_file_lines", file).ok());
}

TEST_F(FsPluginTest, ReadsStopAt64MiB) {
  scope_.allow(root_ / "picked");
  const fs::path big = root_ / "picked" / "big.bin", limit = root_ / "picked" / "limit.bin";
  write(big, "");
  write(limit, "");
  // Growing an empty file leaves a hole, so the test needs hardly any disk space for its two large
  // files.
  fs::resize_file(big, FsPlugin::kMaxFileBytes + 1);  // sparse
  fs::resize_file(limit, FsPlugin::kMaxFileBytes);
  // The line reader refuses the file when it is opened, not at some later batch.
  for (const char* command : {"fs:read_file", "fs:read_text_file", "fs:read_text_file_lines"}) {
    auto r = call(command, big);
    ASSERT_FALSE(r.ok()) << command;
    EXPECT_EQ(r.error(), "cannot read " + big.string() + ": larger than 64 MiB") << command;
  }
  // The limit is inclusive: exactly 64 MiB is still read whole.
  auto whole = call("fs:read_file", limit);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->bytes->size(), FsPlugin::kMaxFileBytes);
}

// Runs `fn` on its own thread. Should it hang on the FIFO, a writer that comes
// and goes releases it, so the fault fails the test instead of stalling it.
Answer released(const fs::path& fifo, const std::function<Answer()>& fn) {
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  // A plain open of a FIFO for reading blocks until a writer turns up, so the call must not run on
  // the test's own thread.
  std::thread runner([&] { promise.set_value(fn()); });
  while (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // With O_NONBLOCK this open fails at once when nobody is reading the FIFO, so the helper
    // cannot hang itself. If a reader is stuck, it succeeds, and closing it again lets that reader
    // see the end of the file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  runner.join();
  return answer.get();
}

TEST_F(FsPluginTest, OnlyRegularFilesAreRead) {
  const fs::path fifo = root_ / "picked" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  scope_.allow(root_ / "picked");
  for (const char* command : {"fs:read_file", "fs:read_text_file", "fs:read_text_file_lines"}) {
    // Nobody writes to the FIFO, so the refusal has to come without waiting for a writer.
    auto r = released(fifo, [&] { return call(command, fifo); });
    ASSERT_FALSE(r.ok()) << command;
    EXPECT_EQ(r.error(), "cannot read " + fifo.string() + ": not a regular file") << command;
  }
  // Asking whether something exists needs no read, so a FIFO is answered like any other entry.
  auto exists = released(fifo, [&] { return call("fs:exists", fifo); });
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(exists->value, true);
}

TEST_F(FsPluginTest, SubmittedCallsRunOnThePluginsOwnWorkers) {
  const fs::path fifo = root_ / "picked" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  scope_.allow(root_ / "picked");
  // Guards `answers`: the callbacks may run on several worker threads at once.
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::pair<int, Answer>> answers;
  // More FIFO reads than there are workers, then an ordinary read behind them.
  const int fifo_reads = static_cast<int>(FsPlugin::kThreads) * 2;
  // The <= adds one round after the FIFO reads, the one for a.txt.
  for (int i = 0; i <= fifo_reads; ++i) {
    const fs::path path = i < fifo_reads ? fifo : root_ / "picked" / "a.txt";
    // `i` is captured by value since the loop moves on before the answer comes. The rest is
    // captured by reference, so the test must not end before all the answers are in.
    plugin_.submit("fs:read_text_file", json{{"path", path.string()}}, [&, i](Answer r) {
      std::lock_guard lock(mutex);
      // Answers may come in any order, so each is stored with the number of its call.
      answers.emplace_back(i, std::move(r));
      answered.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // Waits for all fifo_reads + 1 answers. wait_for() lets go of the mutex while it sleeps, which
  // is what allows the callbacks to add theirs.
  while (!answered.wait_for(lock, std::chrono::seconds(5), [&] { return answers.size() > std::size_t(fifo_reads); })) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // a stuck read fails rather than hangs
    if (writer >= 0) ::close(writer);
  }
  for (const auto& [i, r] : answers) {
    if (i < fifo_reads) {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error(), "cannot read " + fifo.string() + ": not a regular file");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->value, "alpha\n");
    }
  }
}

// The low-level open, both ways, from a held handle on picked/.
class OpenBeneathTest : public FsPluginTest, public ::testing::WithParamInterface<shell::Resolver> {};

TEST_P(OpenBeneathTest, RefusesLinksAndEscapes) {
  // O_PATH is enough for a handle that serves only as the starting point for other opens.
  shell::Fd base(::open((root_ / "picked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base);
  struct Case {
    const char* rel;
    int flags;
    int error;
    const char* content;
  };
  // Each link must give ELOOP whatever the flags. O_NOFOLLOW alone would not do that: with O_PATH
  // it hands out the link itself, and with O_DIRECTORY added it reports ENOTDIR. The empty path
  // opens the base directory, and climbing out is EXDEV.
  const Case cases[] = {
      {"sub/b.bin", O_RDONLY, 0, "\x00\x01\xFF\x80"},
      {"a.txt", O_PATH, 0, nullptr},
      {"", O_RDONLY | O_DIRECTORY, 0, nullptr},
      {"link-out", O_RDONLY, ELOOP, nullptr},
      {"link-out", O_PATH, ELOOP, nullptr},
      {"link-in", O_PATH | O_DIRECTORY, ELOOP, nullptr},
      {"link-in", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},
      {"link-in/b.bin", O_RDONLY, ELOOP, nullptr},
      {"../secret.txt", O_RDONLY, EXDEV, nullptr},
      {"missing/a.txt", O_RDONLY, ENOENT, nullptr},
      {"a.txt/x", O_RDONLY, ENOTDIR, nullptr},
  };
  for (const auto& c : cases) {
    shell::Opened opened = shell::open_beneath(base.get(), c.rel, c.flags, GetParam());
    EXPECT_EQ(opened.error, c.error) << c.rel;
    // Either a descriptor or an error, never both and never neither.
    EXPECT_EQ(bool(opened.fd), c.error == 0) << c.rel;
    if (c.content) {
      // The content starts with a NUL, so its length of 4 has to be given; measured as a C string
      // it would be empty.
      EXPECT_EQ(read_fd(opened.fd.get()), std::string(c.content, 4)) << c.rel;
    }
  }
  // The walk never climbs, not even back into the tree.
  EXPECT_EQ(shell::open_beneath_walk(base.get(), "sub/../a.txt", O_RDONLY).error, EXDEV);
}

// Runs the cases once per resolver and puts its name into the test name, so a failure shows which
// of the two is at fault.
INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneathTest, ::testing::Values(shell::Resolver::best, shell::Resolver::walk),
                         [](const auto& info) { return info.param == shell::Resolver::best ? "best" : "walk"; });

// picked/d is a real directory holding f; outside/ holds f and only-outside.
// A thread keeps exchanging picked/d with a link to outside/ while every
// command runs against paths below picked/d.
class FsRaceTest : public ::testing::TestWithParam<shell::Resolver> {
 protected:
  void SetUp() override {
    // Both resolvers may run in one process with the same id, so the directory carries the
    // resolver's name as well.
    root_ = fs::temp_directory_path() / ("tonvale-race-" + std::to_string(::getpid()) + "-" +
                                         (GetParam() == shell::Resolver::best ? "best" : "walk"));
    fs::remove_all(root_);
    fs::create_directories(root_ / "picked" / "d");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "picked" / "d" / "f") << "inside\n";
    std::ofstream(root_ / "outside" / "f") << "outside\n";
    std::ofstream(root_ / "outside" / "only-outside") << "x";
    // The target is relative, and `swap` and `d` share a parent, so the link still leads to
    // outside/ after it has taken the name `d`.
    fs::create_symlink("../outside", root_ / "picked" / "swap");
    // Granted while picked/d is still the real directory; no swapping has begun.
    scope_.allow(root_ / "picked");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `leaked` kRounds times while picked/d flips; counts the rounds that reached outside.
  int race(const std::function<bool(int)>& leaked) {
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one step, so picked/d is at each moment either the
    // directory or the link and never missing.
    std::thread swapper([&] {
      const auto a = (root_ / "picked" / "d").string(), b = (root_ / "picked" / "swap").string();
      while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    int leaks = 0;
    // The rounds run on the test's thread while the other thread keeps swapping, so the swap can
    // fall between any two steps of a command.
    for (int i = 0; i < kRounds; ++i) leaks += leaked(i) ? 1 : 0;
    // Stopped and joined before returning, since the thread uses `stop`. Which of the two then
    // bears the name `d` is left to chance, and the next race starts from there.
    stop = true;
    swapper.join();
    return leaks;
  }
  Answer call(const std::string& command, const fs::path& path, bool recursive = false) {
    return plugin_.call(command, json{{"path", path.string()}, {"recursive", recursive}});
  }

  // A leak shows only when a swap hits the right moment, so a single round would prove little.
  static constexpr int kRounds = 1000;
  fs::path root_;
  tv::VirtualClock clock_;
  // The plugin opens its files through this scope, which is how the chosen resolver gets into the
  // commands.
  shell::FsScope scope_{GetParam()};
  FsPlugin plugin_{scope_, clock_};
};

TEST_P(FsRaceTest, ASwappedDirectoryNeverLeadsOutside) {
  const fs::path d = root_ / "picked" / "d";
  // Before the race the real directory is reachable.
  auto before = call("fs:read_text_file", d / "f");
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before->value, "inside\n");

  struct Case {
    const char* name;
    // True means that something from outside/ came through. A refused or failed command is no
    // leak, as it is bound to happen whenever `d` is the link.
    std::function<bool(int)> leaked;
  };
  const Case cases[] = {
      {"read_text_file",
       [&](int) {
         auto r = call("fs:read_text_file", d / "f");
         return r && r->value != "inside\n";
       }},
      {"read_file",
       [&](int) {
         auto r = call("fs:read_file", d / "f");
         return r && std::string(r->bytes->begin(), r->bytes->end()) != "inside\n";
       }},
      {"read_text_file_lines",
       [&](int) {
         // Opening and reading are two calls with swaps in between, so the batch must come from
         // the file that was opened, not from a new look at the path.
         auto id = call("fs:read_text_file_lines", d / "f");
         if (!id) return false;
         auto batch = plugin_.call("fs:read_text_file_lines_next", json{{"id", id->value}});
         return batch && batch->value["lines"] != json::array({"inside"});
       }},
      {"read_dir",
       [&](int) {
         auto r = call("fs:read_dir", d);
         return r && r->value.dump().find("only-outside") != std::string::npos;
       }},
      {"exists",
       [&](int) {
         // This name exists only in outside/, so the answer true can have come from nowhere else.
         auto r = call("fs:exists", d / "only-outside");
         return r && r->value == true;
       }},
      {"mkdir",
       [&](int i) {
         // A new name for each round, so a directory made in an earlier round cannot make this one
         // fail or look like a leak.
         const std::string name = "m" + std::to_string(i);
         (void)call("fs:mkdir", d / name);
         // Looks at outside/ by its own path, which the swap does not touch, and ignores what the
         // command answered.
         return fs::exists(root_ / "outside" / name);
       }},
      {"mkdir recursive",
       [&](int i) {
         const std::string name = "r" + std::to_string(i);
         (void)call("fs:mkdir", d / name / "x", true);
         // Checks the first of the two directories, so a leak is seen even if the command stopped
         // before making x.
         return fs::exists(root_ / "outside" / name);
       }},
  };
  // Each case gets a race of its own, and the expectation lets the others run after a failure.
  for (const auto& c : cases) EXPECT_EQ(race(c.leaked), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Resolvers, FsRaceTest, ::testing::Values(shell::Resolver::best, shell::Resolver::walk),
                         [](const auto& info) { return info.param == shell::Resolver::best ? "best" : "walk"; });

}  // namespace
