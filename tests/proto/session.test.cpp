// The command channel and chunk writer against a simulated bootloader chip:
// exact wire traffic, log lines, events, waits in virtual time, cancellation.
#include "proto/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "flash_rig.hpp"

namespace {

using flashtest::Act;
using flashtest::Expect;
using flashtest::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  // Since 7 * 256 is a multiple of 256, the first two terms repeat in each 256-byte report; i /
  // 251 makes the reports differ, so swapped reports or chunks show up. With seed 1, byte 0 is 1,
  // byte 256 is 2 and byte 4096 is 17.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return v;
}

TEST(SessionHex, LowerCaseSpaceSeparated) {
  const std::vector<std::uint8_t> b{0x00, 0x0a, 0xff, 0x55};
  EXPECT_EQ(proto::Session::hex(b), "00 0a ff 55");
  EXPECT_EQ(proto::Session::hex({}), "");
}

TEST(SessionLog, SameLineOnErrorStreamAndAsEvent) {
  Rig rig;
  auto s = rig.session();
  s.log("warn", "cờ lạ");
  s.log(std::string("info"), std::string("x"));
  // Letters outside ASCII reach the error stream as they are; the escaping in the next test
  // concerns control characters.
  EXPECT_EQ(rig.err.str(), "[warn] cờ lạ\n[info] x\n");
  EXPECT_EQ(rig.sink.logs, (std::vector<proto::LogEvent>{{"warn", "cờ lạ"}, {"info", "x"}}));
}

// The error stream is read by a person: outside words in a line are escaped
// there; the event keeps them as they came.
TEST(SessionLog, ControlCharactersAreEscapedOnTheErrorStreamOnly) {
  Rig rig;
  auto s = rig.session();
  const std::string msg = "Boot device: \x1b]0;owned\x07\r\n 0000:2244";
  s.info(msg);
  EXPECT_EQ(rig.err.str(), "[info] Boot device: \\x1b]0;owned\\x07\\x0d\\x0a 0000:2244\n");
  EXPECT_EQ(rig.sink.logs, (std::vector<proto::LogEvent>{{"info", msg}}));
}

// The word is padded to eight characters; the head is the first 24 frame bytes.
TEST(SessionSendCmd, LogsPaddedWordAndSendsTheWholeFrame) {
  struct Case {
    proto::CmdKind kind;
    const char* prefix;
  };
  const Case cases[] = {
      {proto::CmdKind::Basic, "[info] -> cxxx     [63 78 78 78 00 00 00 00 "},
      {proto::CmdKind::Bootdat, "[info] -> bootdat  [62 6f 6f 74 64 61 74 00 "},
      {proto::CmdKind::Codedata, "[info] -> codedata [63 6f 64 65 64 61 74 61 "},
      {proto::CmdKind::Constdat, "[info] -> constdat [63 6f 6e 73 74 64 61 74 "},
      {proto::CmdKind::Cnfgdat, "[info] -> cnfgdat  [63 6e 66 67 64 61 74 00 "},
      {proto::CmdKind::Upinfo, "[info] -> upinfo   [75 70 69 6e 66 6f 00 00 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Rig rig;
    auto s = rig.session();
    proto::Frame f = proto::command_frame(c.kind);
    // send_cmd has to pass on the frame as given, so the bytes after the word are overwritten with
    // easily read values. The log shows bytes 0 to 23, while the wire has to carry the 0xEE at
    // byte 24 as well.
    for (std::size_t i = 8; i < 24; ++i) f[i] = static_cast<std::uint8_t>(i);
    f[24] = 0xEE;  // beyond the logged head
    ASSERT_TRUE(s.send_cmd(*rig.link, c.kind, f).ok());
    EXPECT_THAT(rig.err_lines(),
                ElementsAre(std::string(c.prefix) + "08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17...]"));
    EXPECT_EQ(rig.acts, Expect().set(f).acts);
  }
}

TEST(SessionSendCmd, CancelledDryRunAndFailedTransfer) {
  const proto::Frame f = proto::command_frame(proto::CmdKind::Codedata);
  {
    Rig rig;
    // The cancel flag is looked at before the command is logged, so neither a line nor a transfer
    // appears. The dry run below differs: it logs the command and then sends nothing.
    rig.cancel->store(true);
    auto s = rig.session();
    auto st = s.send_cmd(*rig.link, proto::CmdKind::Codedata, f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Upload cancelled");
    EXPECT_EQ(rig.err.str(), "");  // nothing logged
    EXPECT_THAT(rig.acts, IsEmpty());
  }
  {
    Rig rig;
    auto s = rig.session(/*dry_run=*/true);
    ASSERT_TRUE(s.send_cmd(*rig.link, proto::CmdKind::Codedata, f).ok());
    EXPECT_EQ(rig.err_lines().size(), 1u);
    EXPECT_THAT(rig.acts, IsEmpty());
  }
  {
    Rig rig;
    rig.bus.fail_transfer(1, LIBUSB_ERROR_PIPE);
    auto s = rig.session();
    auto st = s.send_cmd(*rig.link, proto::CmdKind::Codedata, f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Pipe error");
  }
}

TEST(SessionBasicCmd, DecodesFlagsAndChecksReplyLength) {
  struct Case {
    std::array<std::uint8_t, 4> reply;
    std::optional<std::size_t> len;
    std::optional<proto::Flags> flags;  // absent: the call fails
    const char* line_or_error;
  };
  // A flag is set by the byte 0x55; 0x00 and 0x01 leave it clear. The raw word takes the four
  // bytes with the first one lowest: 55 00 55 01 gives 0x01550055. A reply of 12 bytes is just
  // long enough, while 11 fails even though its flags are all 0x55.
  const Case cases[] = {
      {{0x55, 0x00, 0x55, 0x01},
       {},
       proto::Flags{true, false, true, false, 0x01550055},
       "[info] BASIC_CMD: flags [55 00 55 01] Code=true Const=false Config=true FBoot=false"},
      {{0x00, 0x55, 0x00, 0x55},
       12,
       proto::Flags{false, true, false, true, 0x55005500},
       "[info] BASIC_CMD: flags [00 55 00 55] Code=false Const=true Config=false FBoot=true"},
      {{0x01, 0x01, 0x01, 0x01},
       {},
       proto::Flags{false, false, false, false, 0x01010101},
       "[info] BASIC_CMD: flags [01 01 01 01] Code=false Const=false Config=false FBoot=false"},
      {{0x55, 0x55, 0x55, 0x55}, 11, std::nullopt, "phản hồi cxxx chỉ 11 byte, cần >= 12"},
      {{0x55, 0x55, 0x55, 0x55}, 0, std::nullopt, "phản hồi cxxx chỉ 0 byte, cần >= 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_or_error);
    sim::BootScript script;
    script.basic.push_back({c.reply, c.len});
    Rig rig(script);
    auto s = rig.session();
    proto::BasicBody body;
    // Two marked bytes, so the comparison of the wire shows that the caller's body is what goes
    // out.
    body.bytes[8] = 0x12;
    body.bytes[55] = 0x34;
    auto got = s.basic_cmd(*rig.link, body, "BASIC_CMD");
    // Holds for short replies too: the answer is read before its length is judged.
    EXPECT_EQ(rig.acts, Expect().basic(body).acts);
    if (c.flags) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.flags);
      ASSERT_EQ(rig.err_lines().size(), 2u);
      EXPECT_EQ(rig.err_lines()[1], c.line_or_error);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.line_or_error);
      EXPECT_EQ(rig.err_lines().size(), 1u);  // only the "->" line
    }
  }
}

TEST(SessionBasicCmd, DryRunReadsNothingAndAnswersNoFlags) {
  Rig rig;
  auto s = rig.session(true);
  auto got = s.basic_cmd(*rig.link, proto::BasicBody{}, "Pre-Const BASIC_CMD");
  ASSERT_TRUE(got.ok());
  // A dry run succeeds with default flags, so to a caller it looks like a chip that asks for
  // nothing.
  EXPECT_EQ(*got, proto::Flags{});
  EXPECT_THAT(rig.acts, IsEmpty());
  ASSERT_EQ(rig.err_lines().size(), 2u);
  EXPECT_EQ(rig.err_lines()[1], "[info] Pre-Const BASIC_CMD: dry-run, không đọc phản hồi");
}

TEST(SessionSelectRegion, FramesAndEraseWaits) {
  struct Case {
    proto::CmdKind kind;
    const char* word;
    std::uint32_t size;
    std::uint32_t addr;
    long long wait;
  };
  // The wait follows the size for each kind: 1 byte is one chunk at 3 ms, 0x1F3000 bytes are 499
  // chunks at 3 ms, and one byte more makes 500 chunks at 8 ms.
  const Case cases[] = {
      {proto::CmdKind::Codedata, "codedata", 1, 0x12345678, 3},  // Code sends neither size nor address
      {proto::CmdKind::Constdat, "constdat", 0x1F3000, 0x1F0000, 1497},
      {proto::CmdKind::Cnfgdat, "cnfgdat", 0x1F3001, 0x1FF000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The erase wait and its log line stay in a dry run; the select frame alone is left out.
    for (bool dry : {false, true}) {
      Rig rig;
      auto s = rig.session(dry);
      ASSERT_TRUE(s.select_region(*rig.link, c.kind, c.size, c.addr).ok());
      EXPECT_EQ(rig.acts, Expect().select(c.word, c.size, c.addr, c.wait, dry).acts);
      EXPECT_EQ(rig.acts.back().ms, c.wait);
      EXPECT_EQ(rig.err_lines().back(), "[info] chờ xoá flash " + std::to_string(c.wait) + " ms");
    }
  }
}

TEST(SessionSelectRegion, CancelledSelectDoesNotWait) {
  Rig rig;
  rig.cancel->store(true);
  auto s = rig.session();
  // The send is refused first, so the erase wait behind it is not started.
  auto st = s.select_region(*rig.link, proto::CmdKind::Constdat, 100, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Upload cancelled");
  EXPECT_THAT(rig.acts, IsEmpty());
}

// The chip only acknowledges chunks inside a selected region; select one first.
struct ChunkRig : Rig {
  explicit ChunkRig(std::size_t len, sim::BootScript script = {}) : Rig(std::move(script)) {
    auto s = session();
    EXPECT_TRUE(s.select_region(*link, proto::CmdKind::Constdat, static_cast<std::uint32_t>(len), 0).ok());
    // Clears what the select left behind, so a test sees just the traffic and lines of its own
    // chunks. The session used here ends with the constructor; the tests open their own.
    acts.clear();
    err.str("");
    sink.logs.clear();
  }
};

TEST(SessionWriteChunks, OrderEventsAndLogsByLength) {
  struct Case {
    std::size_t len;
    std::vector<proto::ProgressEvent> events;
    std::vector<std::string> lines;
  };
  // Chunk 0 goes out last, after the others in rising order. Progress counts whole chunks and is
  // capped at the region length: in the 10000-byte case chunk 2 holds 1808 bytes, yet the events
  // read 4096, 8192, 10000. With a single chunk the logged range reads 1..0, meaning nothing goes
  // ahead of chunk 0.
  const Case cases[] = {
      {4096,
       {{"Const", 0, 1, 4096, 4096}},
       {"[info] Const: 4096 byte, 1 chunk; ghi chunk 1..0 trước, chunk 0 cuối", "[info] Const: ghi chunk 0 (cuối cùng)",
        "[info] Const: xong 1 chunk"}},
      {4097,
       {{"Const", 1, 2, 4096, 4097}, {"Const", 0, 2, 4097, 4097}},
       {"[info] Const: 4097 byte, 2 chunk; ghi chunk 1..1 trước, chunk 0 cuối", "[info] Const: ghi chunk 0 (cuối cùng)",
        "[info] Const: xong 2 chunk"}},
      {10000,
       {{"Const", 1, 3, 4096, 10000}, {"Const", 2, 3, 8192, 10000}, {"Const", 0, 3, 10000, 10000}},
       {"[info] Const: 10000 byte, 3 chunk; ghi chunk 1..2 trước, chunk 0 cuối",
        "[info] Const: ghi chunk 0 (cuối cùng)", "[info] Const: xong 3 chunk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const auto data = pattern(c.len);
    for (bool dry : {false, true}) {
      ChunkRig rig(c.len);
      auto s = rig.session(dry);
      ASSERT_TRUE(s.write_chunks(*rig.link, "Const", data).ok());
      EXPECT_EQ(rig.acts, Expect().chunks(data, dry).acts);
      EXPECT_EQ(rig.sink.progress, c.events);
      EXPECT_EQ(rig.err_lines(), c.lines);
      EXPECT_EQ(rig.sink.messages(), c.lines);
      // In a dry run no chunk reaches the chip, so there is no image to compare.
      if (!dry) {
        EXPECT_EQ(rig.chip->regions().at("Const").image(), data);
      }
    }
  }
}

TEST(SessionWriteChunks, EmptyRegionIsSkippedWithAWarning) {
  // A plain Rig will do, as an empty region sends nothing that the chip would need a select for.
  Rig rig;
  auto s = rig.session();
  ASSERT_TRUE(s.write_chunks(*rig.link, "Config", {}).ok());
  EXPECT_THAT(rig.err_lines(), ElementsAre("[warn] Config: rỗng, bỏ qua"));
  EXPECT_THAT(rig.acts, IsEmpty());
  EXPECT_THAT(rig.sink.progress, IsEmpty());
}

TEST(SessionWriteChunks, AcknowledgementFaults) {
  struct Case {
    std::uint64_t arrival;  // which chunk, in order of arrival, gets the odd reply
    sim::BootScript::Ack ack;
    const char* error;  // empty: accepted
  };
  // Five chunks arrive as 1, 2, 3, 4, 0.
  const Case cases[] = {
      {2, {0x00, {}}, "Chunk 3 bad ACK: 0x00"}, {4, {0xAB, {}}, "Chunk 0 bad ACK: 0xab"},  {0, {{}, 9}, ""},
      {0, {{}, 8}, "phản hồi chunk quá ngắn"},  {1, {0x00, 8}, "phản hồi chunk quá ngắn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    sim::BootScript script;
    // Arrivals count from 0, so 2 hits chunk 3 and 4 hits chunk 0. A reply of 9 bytes is enough
    // and 8 is too short; the length is checked first, so the row with both faults reports the
    // short reply, not the 0x00.
    script.acks[c.arrival] = c.ack;
    ChunkRig rig(5 * 4096, script);
    auto s = rig.session();
    auto st = s.write_chunks(*rig.link, "Const", pattern(5 * 4096));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st.ok());
      EXPECT_EQ(rig.sink.progress.size(), 5u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
      // No event for the refused chunk, nothing sent after it.
      EXPECT_EQ(rig.sink.progress.size(), c.arrival);
      // A chunk takes 16 reports of 256 bytes and one acknowledgement read, 17 transfers in all: a
      // bad answer at arrival 2 stops the run after 51.
      EXPECT_EQ(rig.transfers(), (c.arrival + 1) * 17);
    }
  }
}

TEST(SessionWriteChunks, CancelBetweenReportsStopsBeforeTheNextReport) {
  ChunkRig rig(8192);
  rig.bus.add_observer([&](const sim::TransferEvent&, const sim::Transfer&) {
    // The flag goes up while the eighth transfer is under way. That report still completes and its
    // pause is still taken, as the flag next counts ahead of the following report.
    if (rig.transfers() == 8) rig.cancel->store(true);  // while report 7 goes out
  });
  auto s = rig.session();
  auto st = s.write_chunks(*rig.link, "Code", pattern(8192));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Upload cancelled");
  // Reports 0..7 each with their pause, then nothing: no report 8, no acknowledgement read.
  const auto data = pattern(8192);
  Expect want;
  // Chunk 1 goes out first, so report k starts at 4096 + k * 256; report 7 covers bytes 5888 to
  // 6143.
  for (std::size_t k = 0; k < 8; ++k) want.set(std::span(data).subspan(4096 + k * 256, 256)).sleep(5);
  EXPECT_EQ(rig.acts, want.acts);
  EXPECT_THAT(rig.sink.progress, IsEmpty());
}

TEST(SessionWriteChunks, CancelInDryRunIsSeenBetweenPauses) {
  Rig rig;
  rig.on_sleep = [&](std::size_t n) {
    // The first 16 pauses belong to the first chunk, which is why one progress event is expected.
    // With no transfers in a dry run, the 20 acts are all sleeps.
    if (n == 20) rig.cancel->store(true);  // the fourth pause of the second chunk
  };
  auto s = rig.session(true);
  auto st = s.write_chunks(*rig.link, "Code", pattern(3 * 4096));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Upload cancelled");
  EXPECT_EQ(rig.acts.size(), 20u);
  EXPECT_EQ(rig.sink.progress.size(), 1u);
}

}  // namespace
