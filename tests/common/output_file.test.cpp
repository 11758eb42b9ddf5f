// Output files named from outside: what the name stands for decides what is
// done to it, nothing blocks on a FIFO nobody reads, and no failure is lost.
#include "common/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Gives each test a new directory of its own, so that fixed names such as "fifo" or "log" cannot
// collide between tests or parallel runs.
class OutputFileTest : public ::testing::Test {
 protected:
  OutputFileTest() {
    // A writable array is needed because mkdtemp replaces the X characters in place and returns a
    // pointer to this same buffer; the path is copied into dir_ before the buffer goes away.
    char tmpl[] = "/tmp/tv-output-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the link to
  // /dev/null leaves the device alone.
  ~OutputFileTest() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // Reads until end of file. On a FIFO that means blocking until a writer has opened it and the
  // last writer has closed it.
  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(OutputFileTest, WhatTheNameStandsForDecides) {
  const std::string fifo = at("fifo"), link = at("dangling"), sub = at("sub");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(at("nowhere"), link);
  fs::create_directory(sub);
  fs::create_symlink("/dev/null", at("null-link"));
  std::ofstream(at("plain")) << "x";

  EXPECT_EQ(*tv::output_kind(at("missing")), tv::OutputKind::Missing);
  EXPECT_EQ(*tv::output_kind(at("plain")), tv::OutputKind::Regular);
  EXPECT_EQ(*tv::output_kind(fifo), tv::OutputKind::Stream);
  EXPECT_EQ(*tv::output_kind("/dev/null"), tv::OutputKind::Stream);
  // The link is followed: what counts is the device behind it, not the link.
  EXPECT_EQ(*tv::output_kind(at("null-link")), tv::OutputKind::Stream);

  struct Refused {
    std::string path;
    std::string why;
  };
  // The three refusals share one kind and one message shape, for example "cannot write the events
  // file <path>: Is a directory"; only the reason at the end differs.
  for (const auto& c : {Refused{sub, "Is a directory"}, Refused{link, "a symbolic link to nothing"},
                        Refused{fifo, "no program is reading from it"}}) {
    auto opened = tv::OutputFile::open("events file", c.path, tv::OutputMode::Truncate);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.kind(), tv::ErrorKind::Invalid);
    EXPECT_EQ(opened.error(), "cannot write the events file " + c.path + ": " + c.why);
  }
  // Nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(at("nowhere")));
}

TEST_F(OutputFileTest, AFifoWithAReaderIsWrittenThroughAndStaysAFifo) {
  const std::string fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = slurp(fifo); });
  // The reader's open and ours meet; until it is there, the open is refused.
  std::shared_ptr<tv::OutputFile> out;
  for (int i = 0; i < 60000 && !out; ++i) {  // a guard against a hang, not a timing check
    auto opened = tv::OutputFile::open("events file", fifo, tv::OutputMode::Truncate);
    if (opened)
      out = *opened;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(out);
  // More than a pipe holds at once: the writer waits for the reader.
  const std::string line(1000, 'e');
  for (int i = 0; i < 200; ++i) out->write(line + "\n");
  // Closing has to come before the join: the reader sees end of file only when the write end is
  // closed, so joining first would wait forever.
  EXPECT_TRUE(out->close().ok());
  reader.join();
  // Each line is 1000 letters and a newline, so 200 lines make 200200 bytes. Reading got without a
  // lock is fine because the thread has been joined.
  EXPECT_EQ(got.size(), 200u * 1001u);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(OutputFileTest, AFullDeviceFailsTheWriteAndTheCloseReportsIt) {
  // On Linux /dev/full opens normally and then fails each write with ENOSPC, which puts the
  // failure in the write and not in the open.
  auto out = tv::OutputFile::open("USB trace", "/dev/full", tv::OutputMode::Truncate);
  ASSERT_TRUE(out.ok()) << out.error();
  (*out)->write("{\"line\":1}\n");
  (*out)->write("{\"line\":2}\n");
  // The failure is already visible before the close.
  EXPECT_FALSE((*out)->status().ok());
  const tv::Status closed = (*out)->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.kind(), tv::ErrorKind::Output);
  EXPECT_EQ(closed.error(), "cannot write the USB trace /dev/full: No space left on device");
  // A second close repeats the stored error instead of reporting success.
  EXPECT_EQ((*out)->close().error(), closed.error());
}

TEST_F(OutputFileTest, ARegularFileIsTruncatedOrAppendedTo) {
  const std::string log = at("log");
  std::ofstream(log) << "old\n";
  auto append = tv::OutputFile::open("record file", log, tv::OutputMode::Append);
  ASSERT_TRUE(append.ok());
  (*append)->write("new\n");
  ASSERT_TRUE((*append)->close().ok());
  EXPECT_EQ(slurp(log), "old\nnew\n");
  auto trunc = tv::OutputFile::open("events file", log, tv::OutputMode::Truncate);
  ASSERT_TRUE(trunc.ok());
  (*trunc)->write("only\n");
  ASSERT_TRUE((*trunc)->close().ok());
  EXPECT_EQ(slurp(log), "only\n");
  auto created = tv::OutputFile::open("events file", at("fresh"), tv::OutputMode::Truncate);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE((*created)->close().ok());
  EXPECT_TRUE(fs::is_regular_file(at("fresh")));
}

TEST_F(OutputFileTest, SameFileSeesThroughLinks) {
  const std::string fw = at("fw.mva");
  std::ofstream(fw) << "MV";
  fs::create_symlink(fw, at("soft"));
  fs::create_hard_link(fw, at("hard"));
  std::ofstream(at("other")) << "MV";
  EXPECT_TRUE(tv::same_file(at("soft"), fw));
  EXPECT_TRUE(tv::same_file(at("hard"), fw));
  EXPECT_TRUE(tv::same_file(dir_.string() + "/./fw.mva", fw));
  // Both files hold "MV", so equal contents do not make them the same file.
  EXPECT_FALSE(tv::same_file(at("other"), fw));
  // Neither path exists yet, so there is no inode to compare; the two spellings must still be
  // recognised as one place in the same directory.
  EXPECT_TRUE(tv::same_file(at("new.log"), dir_.string() + "/../" + dir_.filename().string() + "/new.log"));
  EXPECT_FALSE(tv::same_file(at("new.log"), fw));
}

}  // namespace
