// The private firmware folder: one per owner, 0700, made by mkdtemp on first
// use, removed with its owner; the file inside replaced atomically.
#include "lib_desktop/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app_lib::FirmwareFolder;

// Goes through stream iterators so zero bytes and newlines come back as stored. A file that cannot
// be opened reads as an empty string, so a missing file shows up as a content mismatch and not as
// an exception.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Counts direct children only: a symlink counts as one entry and is not followed, and hidden names
// count too.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Each test gets a fresh root of its own, which is what lets the tests assert exact entry counts
// in it.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tv-tempfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// What a second window or a script did to the first one's firmware in the
// field: with one shared file, the last writer won.
TEST_F(TempFileTest, EachOwnerHasAFolderOfItsOwnMadeOnFirstUse) {
  // The optionals let the test end each owner's life at a chosen line with reset().
  std::optional<FirmwareFolder> a(std::in_place, dir_), b(std::in_place, dir_);
  EXPECT_FALSE(a->path());
  EXPECT_EQ(entries(dir_), 0u) << "nothing is made before the first store";

  auto pa = app_lib::save_temp_mva({1, 1, 1}, *a);
  auto pb = app_lib::save_temp_mva({2, 2}, *b);
  ASSERT_TRUE(pa.ok()) << pa.error();
  ASSERT_TRUE(pb.ok()) << pb.error();
  EXPECT_NE(*pa, *pb);
  // The braced list needs a single element type, so both tuples hold a path string, a folder
  // pointer and the expected bytes as a string.
  for (const auto& [path, folder, bytes] :
       {std::tuple{*pa, &*a, std::string("\x01\x01\x01")}, std::tuple{*pb, &*b, std::string("\x02\x02")}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(folder->path());
    const fs::path f = *folder->path();
    EXPECT_EQ(f.parent_path(), dir_);
    EXPECT_EQ(f.filename().string().rfind("tonvale-", 0), 0u);
    EXPECT_EQ(fs::path(path), f / "cloud_firmware.mva");
    EXPECT_EQ(read_all(path), bytes);
    // lstat does not follow links, so a symlink to a directory would fail the S_ISDIR check below.
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits as well as the nine permission bits, so
    // 0700 has to match exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // The same owner keeps its folder; its owner's end takes it away, whatever is in it.
  const fs::path fa = *a->path(), fb = *b->path();
  ASSERT_TRUE(app_lib::save_temp_mva({3}, *a).ok());
  EXPECT_EQ(*a->path(), fa);
  // A file the folder's owner never wrote: removal has to take the whole tree, since a plain rmdir
  // fails on a folder that is not empty. The temporary stream closes at the end of this statement,
  // before the reset.
  std::ofstream(fa / ".leftover") << "x";
  a.reset();
  EXPECT_FALSE(fs::exists(fa));
  EXPECT_EQ(read_all(fb / "cloud_firmware.mva"), "\x02\x02");
  b->keep();
  b.reset();
  EXPECT_EQ(read_all(fb / "cloud_firmware.mva"), "\x02\x02") << "a kept folder outlives its owner";
}

TEST_F(TempFileTest, NothingPlantedUnderTheTemporaryDirectoryIsUsed) {
  // What someone else could put there first: a link at the old shared name,
  // links and a writable folder at names a simpler scheme would pick.
  const fs::path victim = dir_ / "victim", theirs = dir_ / "theirs";
  std::ofstream(victim) << "keep me";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::all);
  fs::create_symlink(victim, dir_ / "cloud_firmware.mva");
  fs::create_directory_symlink(theirs, dir_ / ("tonvale-" + std::to_string(::getpid())));
  fs::create_directory_symlink(theirs, dir_ / "tonvale");
  // The literal template name, taken as a directory. It has to stay empty because the X's are
  // replaced before a folder is made.
  fs::create_directory(dir_ / "tonvale-XXXXXX");

  FirmwareFolder folder(dir_);
  auto path = app_lib::save_temp_mva({9, 9}, folder);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_TRUE(fs::is_empty(dir_ / "tonvale-XXXXXX"));
  EXPECT_FALSE(fs::is_symlink(*folder.path()));
  // Six planted names (victim, theirs, the file link, two directory links and the template name)
  // plus the new folder make seven.
  EXPECT_EQ(entries(dir_), 7u) << "one new folder beside the six planted names";
  EXPECT_EQ(read_all(*path), "\x09\x09");
}

TEST_F(TempFileTest, AFolderThatWentAwayIsMadeAnew) {
  FirmwareFolder folder(dir_);
  ASSERT_TRUE(app_lib::save_temp_mva({1}, folder).ok());
  const fs::path first = *folder.path();
  // A cleaner of old temporary files, or remove() itself.
  fs::remove_all(first);
  // The owner still remembers the first folder here, so the store has to notice that it is gone
  // and make another.
  auto again = app_lib::save_temp_mva({2}, folder);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_all(*again), "\x02");
  // An explicit remove() deletes the folder and also clears path(), leaving the owner as it was
  // before its first store.
  folder.remove();
  EXPECT_EQ(entries(dir_), 0u);
  EXPECT_FALSE(folder.path());
}

TEST_F(TempFileTest, SaveWritesAnyLengthAndReplacesTheWholeFile) {
  FirmwareFolder folder(dir_);
  auto first = app_lib::save_temp_mva(std::vector<std::uint8_t>(1000, 0xAB), folder);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = app_lib::save_temp_mva({1, 2, 3}, folder);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read_all(*second), std::string("\x01\x02\x03", 3));
  // Empty input is a valid store: it leaves a file of zero bytes, not the three from the store
  // before.
  ASSERT_TRUE(app_lib::save_temp_mva({}, folder).ok());
  EXPECT_EQ(fs::file_size(*second), 0u);
}

TEST_F(TempFileTest, ASymlinkAtTheFixedNameIsReplacedNotFollowed) {
  const auto victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  // A null pointer is accepted with a length of zero. The file is then removed to free the name,
  // as create_symlink throws if the name exists.
  ASSERT_TRUE(app_lib::replace_file_atomically(dir_, "cloud_firmware.mva", nullptr, 0).ok());
  fs::remove(dir_ / "cloud_firmware.mva");
  fs::create_symlink(victim, dir_ / "cloud_firmware.mva");
  const std::uint8_t nines[] = {9, 9};
  // Opening the fixed name for writing would follow the link and put the nines into victim. The
  // checks below want the link itself gone and a regular file in its place.
  ASSERT_TRUE(app_lib::replace_file_atomically(dir_, "cloud_firmware.mva", nines, 2).ok());
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir_ / "cloud_firmware.mva"));
  EXPECT_EQ(read_all(dir_ / "cloud_firmware.mva"), "\x09\x09");
}

// Puts TMPDIR back as it was.
class TmpdirGuard {
 public:
  TmpdirGuard() {
    // Copied at once, because the pointer from getenv may go stale when setenv changes the
    // variable.
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
  }
  ~TmpdirGuard() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty optional means the variable was unset, which is kept apart from set but empty so that
  // each is restored as it was.
  std::optional<std::string> old_;
};

TEST_F(TempFileTest, TheTemporaryDirectoryComesFromTmpdirAndMustBeUsable) {
  const fs::path good = dir_ / "td";
  fs::create_directory(good);
  std::ofstream(dir_ / "plain") << "a file";
  // An empty TMPDIR counts as unset and falls back to /tmp. An explicit directory wins both ways:
  // it rescues a bad TMPDIR, and if it is itself missing the store fails even though TMPDIR is
  // good.
  struct Case {
    std::optional<std::string> tmpdir;  // nullopt: unset
    fs::path given;                     // the explicit directory option
    std::string expect;                 // the folder's parent, or the error
    bool ok;
  } cases[] = {
      {std::nullopt, {}, "/tmp", true},
      {"", {}, "/tmp", true},
      {good.string(), {}, good.string(), true},
      {good.string() + "/", {}, good.string(), true},
      {(dir_ / "gone").string(),
       {},
       "temporary directory " + (dir_ / "gone").string() + " is not usable: No such file or directory",
       false},
      {(dir_ / "plain").string(),
       {},
       "temporary directory " + (dir_ / "plain").string() + " is not usable: Not a directory",
       false},
      {(dir_ / "gone").string(), good, good.string(), true},
      {good.string(), dir_ / "gone",
       "temporary directory " + (dir_ / "gone").string() + " is not usable: No such file or directory", false},
  };
  // Restores the variable on every exit, including the early return of a failed ASSERT in the
  // loop.
  TmpdirGuard guard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)") + " / " + c.given.string());
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Built after the variable is set and destroyed at the end of each pass, so no case sees the
    // folder of the one before.
    FirmwareFolder folder(c.given);
    auto r = app_lib::save_temp_mva({7, 7}, folder);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.expect);
      continue;
    }
    // Two steps up from the file: td/tonvale-abc/cloud_firmware.mva gives td. Normalizing both
    // sides evens out the doubled slash that a TMPDIR ending in one can leave.
    EXPECT_EQ(fs::path(*r).parent_path().parent_path().lexically_normal(), fs::path(c.expect).lexically_normal());
    EXPECT_EQ(read_all(*r), "\x07\x07");
  }
  // A missing directory is reported, not created.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_EQ(entries(good), 0u) << "each case's folder went with it";
}

// Reads the mask from /proc because umask() can only report it by setting it, which would disturb
// the value being watched. The text after the six characters of "Umask:" is parsed as octal,
// leading blanks skipped: 0022 gives 18, which equals 022.
int read_umask() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
  }
  return -1;
}

TEST_F(TempFileTest, WritesLeaveTheProcessUmaskAloneAndTheFileToItsOwner) {
  // Another thread that creates a file meanwhile gets its mode from the umask:
  // watch it from such a thread while many writes run.
  const mode_t before = ::umask(022);
  std::atomic<bool> done{false};
  // Holds the last mask seen that was not 022; -1 means none was.
  std::atomic<int> seen_other{-1};
  std::atomic<long> looks{0};
  std::thread watcher([&] {
    while (!done) {
      int m = read_umask();
      if (m != 022) seen_other = m;
      ++looks;
    }
  });
  FirmwareFolder folder(dir_);
  // Failures are counted, not asserted, inside the loop: an ASSERT would return with the watcher
  // still joinable, which terminates the process, and with the umask not yet restored.
  int failed = 0;
  for (int i = 0; i < 300; ++i) failed += app_lib::save_temp_mva({1, 2, 3}, folder).ok() ? 0 : 1;
  done = true;
  watcher.join();
  ::umask(before);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(seen_other.load(), -1) << "umask seen as " << std::oct << seen_other.load();
  // Under umask 022 a file created with the usual 0666 would end up 0644, so 0600 shows that the
  // mode does not lean on the umask.
  EXPECT_EQ(fs::status(*folder.path() / "cloud_firmware.mva").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TempFileTest, PathTextReplacesInvalidUtf8) {
  // The byte 0xFF never occurs in valid UTF-8, yet it is legal in a Linux file name.
  const fs::path odd = dir_ / "fw\xff";
  fs::create_directory(odd);
  FirmwareFolder folder(odd);
  auto r = app_lib::save_temp_mva({1}, folder);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string name = folder.path()->filename().string();
  // The returned text is for display: the one bad byte becomes the three bytes of U+FFFD, so it no
  // longer names the real file. folder.path() keeps the raw bytes, and the next check uses it to
  // find the file.
  EXPECT_EQ(*r, (dir_ / "fw\xEF\xBF\xBD" / name / "cloud_firmware.mva").string());
  EXPECT_TRUE(fs::exists(*folder.path() / "cloud_firmware.mva"));
}

}  // namespace
