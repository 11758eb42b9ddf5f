// The flash job against a simulated bootloader chip: for a table of files,
// options and chip replies, the exact timeline of transfers and waits, the
// report, the warnings and the chip's flash image; then cancellation and a
// fault at every transfer of one complete flash.
#include "proto/flash.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>

#include "flash_rig.hpp"
#include "mva_builder.hpp"
#include "proto/mini_mva.hpp"
#include "step_rules.hpp"

namespace {

using flashtest::Act;
using flashtest::Expect;
using flashtest::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reply = std::array<std::uint8_t, 4>;

// The bytes stand for Code, Const, Config and FlashBoot in that order, and 0x55 is the one value
// that sets a flag.
constexpr Reply kNone{0, 0, 0, 0};
constexpr Reply kCode{0x55, 0, 0, 0};
constexpr Reply kConst{0, 0x55, 0, 0};
constexpr Reply kConfig{0, 0, 0x55, 0};
constexpr Reply kBoot{0, 0, 0, 0x55};
constexpr Reply kRegions{0x55, 0x55, 0x55, 0};
constexpr Reply kAll{0x55, 0x55, 0x55, 0x55};
// No byte is 0x55, so no region is wanted, yet the four bytes together are not zero, so the job
// does not take the early exit that an all-zero reply leads to.
constexpr Reply kOdd{1, 1, 1, 1};

constexpr std::uint32_t kConstAddr = 0x1F0000;
constexpr std::uint32_t kConfigAddr = 0x1FF000;

using Body = std::array<std::uint8_t, 56>;

// BASIC bodies worked out by hand from the body layout for the files of
// standard_file() below (code metadata as the builder writes it: flashboot_size
// 0x400, fast_code_crc 0x123456, hdr2_b8 0x0B8B8B8B, hdr2_cc 0x0CCCCCCC, not
// encrypted), never by the code under test.
constexpr Body kStandardBody = {
    0,    0,    0,    0,    0, 0, 0, 0,  // left for the command word
    0x88, 0x13, 0,    0,                 // code_size 5000
    0x64, 0,    0,    0,                 // const_size 100
    0,    0,    0x1F, 0,                 // const_addr 0x1F0000
    0xFF, 0,    0,    0,                 // not encrypted
    0x8B, 0x8B, 0x8B, 0x0B,              // hdr2_b8
    0x6E, 0,    0,    0,                 //
    0,    0x04, 0,    0,                 // flashboot_size 0x400
    0x56, 0x34, 0x12, 0,                 // fast_code_crc
    0x2C, 0x01, 0,    0,                 // config_size 300
    0,    0xF0, 0x1F, 0,                 // config_addr 0x1FF000
    0xCC, 0xCC, 0xCC, 0x0C,              // hdr2_cc
    2,    4,    5,    0,                 // Code, Const and Config blocks present
};

// The same file with other sizes: only the fields named change.
Body edited(std::initializer_list<std::pair<std::size_t, std::uint8_t>> edits) {
  // The edits are pairs of offset and value applied to a copy, so a derived body differs from the
  // standard one only at the named bytes. Each offset has to be below 56.
  Body b = kStandardBody;
  for (const auto& [at, v] : edits) b[at] = v;
  return b;
}

// A Code payload of exactly 0x10000 bytes: code_size 0, and the second header
// lies past the payload, so hdr2_b8 and hdr2_cc read as 0.
const Body kCode64KiBBody =
    edited({{8, 0}, {9, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0}, {48, 0}, {49, 0}, {50, 0}, {51, 0}});
// 0x10001 bytes: code_size 1, still too short for the second header.
const Body kCode1Body =
    edited({{8, 1}, {9, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0}, {48, 0}, {49, 0}, {50, 0}, {51, 0}});
// An empty Const block (its address stays) and no Config block.
const Body kNoConfigBody = edited({{12, 0}, {40, 0}, {41, 0}, {45, 0}, {46, 0}, {54, 0}});

// A file and what the job should take out of it. The regions are sliced from
// the file by hand; the body comes from the tables above.
struct Fixture {
  // body_bytes may be left out where no timeline is compared, as in the error cases; the body is
  // then 56 zeros.
  explicit Fixture(std::vector<std::uint8_t> bytes, const Body& body_bytes = {}) : file(std::move(bytes)) {
    auto m = mva::parse(file);
    EXPECT_TRUE(m.ok());
    model = *m;
    body.bytes = body_bytes;
    // A failed build leaves mini empty without failing the test, which lets the error cases use a
    // file with no Code block. Where it succeeds, the tests check that these bytes are sent, not
    // how they were made.
    if (auto mm = proto::build_mini_mva(model, file)) mini = mm->bytes;
    // The first 0x10000 bytes of a Code payload belong to FlashBoot, and the Code data begins
    // after them. With 0x10000 bytes or fewer, code stays empty, the case the job must report as
    // having no data. A payload of 0x10000 + 5000 bytes gives 5000.
    if (auto* b = mva::first_block(model, 2); b && b->payload_len > 0x10000)
      code.assign(file.begin() + b->payload_file_offset + 0x10000,
                  file.begin() + b->payload_file_offset + b->payload_len);
    if (auto* b = mva::first_block(model, 4)) konst = slice(*b);
    if (auto* b = mva::first_block(model, 5)) config = slice(*b);
  }
  // payload_file_offset already points past the block's address, so the slice holds only the bytes
  // that go to flash.
  std::vector<std::uint8_t> slice(const mva::Block& b) const {
    return {file.begin() + b.payload_file_offset, file.begin() + b.payload_file_offset + b.payload_len};
  }
  std::vector<std::uint8_t> file;
  mva::Mva model;
  proto::BasicBody body;  // bytes only
  std::vector<std::uint8_t> mini, code, konst, config;
};

std::vector<std::uint8_t> standard_file(std::uint8_t dual_bank = 0x00, std::uint64_t code_bytes = 5000,
                                        std::uint64_t const_len = 100, bool with_config = true) {
  tvtest::MvaBuilder b;
  // code_bytes counts what follows the first 0x10000 bytes of the payload, so 0 still makes a Code
  // block with metadata. At 5000 the second header fits and the marker can be read; at 0 or 1 it
  // cannot.
  b.chip(0xB2, 0x16).version(16).code(0, code_bytes, {.flashboot_size = 0x400, .dual_bank_marker = dual_bank});
  b.constant(kConstAddr, const_len);
  if (with_config) b.config(kConfigAddr, 300);
  return b.build();
}

// A standard file with its hand-made body.
struct Sample {
  std::vector<std::uint8_t> bytes;
  Body body;
};

// Picks the hand-made body for the requested sizes and fails the test for a combination that has
// none. code_bytes 0 and 1 go with the default Const and Config, because those two branches do not
// look at the other arguments. dual_bank changes the file but not the body, which has no field for
// the marker.
Sample sample(std::uint8_t dual_bank = 0x00, std::uint64_t code_bytes = 5000, std::uint64_t const_len = 100,
              bool with_config = true) {
  Body body = kStandardBody;
  if (code_bytes == 0) {
    body = kCode64KiBBody;
  } else if (code_bytes == 1) {
    body = kCode1Body;
  } else if (const_len == 0 && !with_config) {
    body = kNoConfigBody;
  } else if (code_bytes != 5000 || const_len != 100 || !with_config) {
    ADD_FAILURE() << "no hand-made body for this file";
  }
  return {standard_file(dual_bank, code_bytes, const_len, with_config), body};
}

// One entry stands for a whole stage of the job, which expand() turns into transfers and waits.
// DualBank is a wait of its own between FlashBoot and the next BASIC.
enum class St { Basic, FlashBoot, DualBank, Code, Const, Config, Finish };

// Erase waits of the region sizes these files have: 3 ms per started 4096-byte chunk.
long long erase_ms(std::size_t size) {
  // 5000 bytes start a second chunk, so the wait is 2 * 3 = 6 ms; the smaller sizes fit in one.
  // Values are listed by size, and a new size fails the test until its wait is added here.
  switch (size) {
    case 1:
    case 100:
    case 300:
      return 3;
    case 5000:
      return 6;
    default:
      ADD_FAILURE() << "no erase wait worked out for " << size << " bytes";
      return 0;
  }
}

// Turns the stages into the exact list of transfers and waits the rig should record. With dry set,
// the bootdat frame is left out while the 200 ms and 4000 ms waits stay, because a dry run goes
// through the same pauses.
Expect expand(const std::vector<St>& steps, const Fixture& fx, bool dry) {
  Expect e;
  for (St s : steps) {
    switch (s) {
      case St::Basic:
        e.basic(fx.body, dry);
        break;
      case St::FlashBoot:
        if (!dry) e.frame("bootdat", fx.body.bytes);
        e.sleep(200).chunks(fx.mini, dry);
        break;
      case St::DualBank:
        e.sleep(4000);
        break;
      case St::Code:
        // Code is selected with address 0, while Const and Config pass their own flash address.
        e.select("codedata", static_cast<std::uint32_t>(fx.code.size()), 0, erase_ms(fx.code.size()), dry)
            .chunks(fx.code, dry);
        break;
      case St::Const:
        e.select("constdat", static_cast<std::uint32_t>(fx.konst.size()), kConstAddr, erase_ms(fx.konst.size()), dry)
            .chunks(fx.konst, dry);
        break;
      case St::Config:
        e.select("cnfgdat", static_cast<std::uint32_t>(fx.config.size()), kConfigAddr, erase_ms(fx.config.size()), dry)
            .chunks(fx.config, dry);
        break;
      case St::Finish:
        e.finish(fx.body, dry);
        break;
    }
  }
  return e;
}

// Builds the Flags the job should report: one bool per byte plus the four bytes as a little-endian
// word. kOdd gives four false flags and the word 0x01010101. The cast on r[3] comes before the
// shift, since a byte of 0x80 or more moved up by 24 bits would not fit a signed int.
proto::Flags flags_of(Reply r) {
  return proto::Flags{
      r[0] == 0x55, r[1] == 0x55, r[2] == 0x55, r[3] == 0x55,
      static_cast<std::uint32_t>(r[0] | r[1] << 8 | r[2] << 16 | static_cast<std::uint32_t>(r[3]) << 24)};
}

// Keeps the order of the log, because scenarios list their warnings in the order they must appear.
std::vector<std::string> warnings(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& l : rig.sink.logs)
    if (l.level == "warn") out.push_back(l.msg);
  return out;
}

struct Scenario {
  const char* name;
  Sample file;
  proto::FlashOptions opt;
  // The replies to the BASIC commands in turn. A single entry serves the whole job: kRegions alone
  // answers the three BASICs of the first row.
  std::vector<Reply> replies;
  std::vector<St> steps;
  std::array<bool, 4> wrote;  // FlashBoot, Code, Const, Config
  // The exact texts the report gives for regions not written, region name first. The step feed is
  // matched against the same texts.
  std::vector<std::string> skipped;
  std::optional<Reply> report_flags;  // absent: all false (dry run)
  std::vector<std::string> warns;
};

TEST(FlashJob, ScenarioTable) {
  const Sample std_file = sample();
  // A BASIC goes out before each region, and unless ignore_flags is set its reply decides that
  // region. It is sent even when the region is then skipped: the kOdd row writes nothing and still
  // lists three BASICs before the finish.
  const std::vector<St> regions{St::Basic, St::Code, St::Basic, St::Const, St::Basic, St::Config, St::Finish};
  // A written FlashBoot costs one more BASIC, because the reply from before it no longer decides
  // Code.
  const std::vector<St> with_boot{St::Basic, St::FlashBoot, St::Basic,  St::Code,  St::Basic,
                                  St::Const, St::Basic,     St::Config, St::Finish};
  // A marker of 0x46 or 0xFF puts the 4000 ms wait between FlashBoot and that extra BASIC.
  const std::vector<St> with_dual{St::Basic, St::FlashBoot, St::DualBank, St::Basic,  St::Code,
                                  St::Basic, St::Const,     St::Basic,    St::Config, St::Finish};
  // A Code image too short for its own header.
  const std::string kNoHdr2 = "khối metadata thứ hai không có magic";
  // Warnings are compared as whole strings. This one says that the FlashBoot flag is set but
  // allow_flashboot is off, and it also appears when ignore_flags forces the regions.
  const std::string fb_warn = "cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua.";
  const std::vector<Scenario> table = {
      {"chip wants the three regions", std_file, {}, {kRegions}, regions, {false, true, true, true}, {}, kRegions, {}},
      {"chip wants nothing: early report, no finish frame",
       std_file,
       {},
       {kNone},
       {St::Basic},
       {false, false, false, false},
       {"tất cả (4 cờ đều 0)"},
       kNone,
       {"Device says nothing needs upgrade (all flags 0)"}},
      {"flag bytes that are neither 0 nor 0x55",
       std_file,
       {},
       {kOdd},
       {St::Basic, St::Basic, St::Basic, St::Finish},
       {false, false, false, false},
       {"Code (cờ tắt)", "Const (cờ tắt)", "Config (cờ tắt)"},
       kOdd,
       {}},
      {"each later region decided by its own reply only",
       std_file,
       {},
       {kCode, kConfig, kConst},
       {St::Basic, St::Code, St::Basic, St::Basic, St::Finish},
       {false, true, false, false},
       {"Const (cờ tắt)", "Config (cờ tắt)"},
       kCode,
       {}},
      {"Const and Config from their replies, not the first",
       std_file,
       {},
       {kCode, kConst, kConfig},
       {St::Basic, St::Code, St::Basic, St::Const, St::Basic, St::Config, St::Finish},
       {false, true, true, true},
       {},
       kCode,
       {}},
      {"FlashBoot wanted but not allowed: Code decided by the first reply",
       std_file,
       {},
       {kAll},
       regions,
       {false, true, true, true},
       {"FlashBoot (allow_flashboot tắt)"},
       kAll,
       {fb_warn}},
      {"FlashBoot written: the post-FlashBoot reply decides Code and is reported",
       std_file,
       {.allow_flashboot = true},
       {kBoot, kCode, kConst, kConfig},
       with_boot,
       {true, true, true, true},
       {},
       kCode,
       {}},
      {"FlashBoot written, Code off in the post-FlashBoot reply",
       std_file,
       {.allow_flashboot = true},
       {{0x55, 0x55, 0x55, 0x55}, kNone, kConst, kConfig},
       {St::Basic, St::FlashBoot, St::Basic, St::Basic, St::Const, St::Basic, St::Config, St::Finish},
       {true, false, true, true},
       {"Code (cờ tắt)"},
       kNone,
       {}},
      {"dual-bank marker 0x46 adds the 4000 ms window",
       sample(0x46),
       {.allow_flashboot = true},
       {kBoot, kCode, kConst, kConfig},
       with_dual,
       {true, true, true, true},
       {},
       kCode,
       {}},
      {"dual-bank marker 0xFF adds the 4000 ms window",
       sample(0xFF),
       {.allow_flashboot = true},
       {kBoot, kCode, kConst, kConfig},
       with_dual,
       {true, true, true, true},
       {},
       kCode,
       {}},
      {"ignore_flags forces every region but FlashBoot stays off",
       std_file,
       {.ignore_flags = true},
       {kNone},
       regions,
       {false, true, true, true},
       {"FlashBoot (allow_flashboot tắt)"},
       kNone,
       {fb_warn}},
      {"ignore_flags with FlashBoot allowed",
       std_file,
       {.allow_flashboot = true, .ignore_flags = true},
       {kNone},
       with_boot,
       {true, true, true, true},
       {},
       kNone,
       {}},
      {"dry run walks everything without a transfer",
       sample(0x46),
       {.dry_run = true, .allow_flashboot = true},
       {kNone},
       with_dual,
       {true, true, true, true},
       {},
       std::nullopt,
       {}},
      {"Code payload of exactly 0x10000 bytes has no Code region",
       sample(0, 0),
       {},
       {kRegions},
       {St::Basic, St::Basic, St::Const, St::Basic, St::Config, St::Finish},
       {false, false, true, true},
       {"Code (không có dữ liệu)"},
       kRegions,
       {kNoHdr2, "không có vùng Code để nạp"}},
      {"Code payload of 0x10001 bytes is a one-byte region",
       sample(0, 1),
       {},
       {kRegions},
       regions,
       {false, true, true, true},
       {},
       kRegions,
       {kNoHdr2}},
      {"empty Const and no Config block",
       sample(0, 5000, 0, false),
       {},
       {kRegions},
       {St::Basic, St::Code, St::Basic, St::Basic, St::Finish},
       {false, true, false, false},
       {"Const (không có dữ liệu)", "Config (không có dữ liệu)"},
       kRegions,
       {}},
  };

  for (const Scenario& sc : table) {
    SCOPED_TRACE(sc.name);
    // Each row gets a fresh fixture, rig and session, so no chip state or log carries over.
    const Fixture fx(sc.file.bytes, sc.file.body);
    Rig rig(flashtest::flags_script(sc.replies));
    auto session = rig.session(sc.opt.dry_run);
    auto report = proto::flash(session, *rig.link, fx.model, fx.file, sc.opt);
    ASSERT_TRUE(report.ok()) << report.error();

    // Comparing the whole list catches an extra transfer or wait as well as a missing one.
    EXPECT_EQ(rig.acts, expand(sc.steps, fx, sc.opt.dry_run).acts);
    EXPECT_EQ(
        (std::array<bool, 4>{report->wrote_flashboot, report->wrote_code, report->wrote_const, report->wrote_config}),
        sc.wrote);
    EXPECT_EQ(report->skipped, sc.skipped);
    // A dry run has no chip reply, so the reported flags are the default ones whatever replies the
    // row lists.
    EXPECT_EQ(report->flags, sc.report_flags ? flags_of(*sc.report_flags) : proto::Flags{});
    EXPECT_EQ(report->basic.bytes, sc.file.body);
    EXPECT_EQ(warnings(rig), sc.warns);
    // "upload-flags" once, with the first reply.
    EXPECT_EQ(rig.sink.flags,
              std::vector<proto::Flags>{sc.opt.dry_run ? proto::Flags{} : flags_of(sc.replies.front())});
    // The sink and the text log must hold the same messages in the same order.
    EXPECT_EQ(rig.sink.messages(), rig.err_lines());
    EXPECT_THAT(rig.chip->protocol_errors(), IsEmpty());

    // The step feed ends each region as the report does: written, or skipped with its reason.
    const auto lines = steptest::lines_of(rig.sink.steps);
    EXPECT_EQ(steptest::check_stream(lines, "answer", std::nullopt), "");
    // After an all-zero first reply the report has one entry for the whole job, so its text is the
    // reason for each of the four regions.
    const bool early = sc.skipped == std::vector<std::string>{"tất cả (4 cờ đều 0)"};
    // The last line of a step holds its final state, so the search runs from the back. A step with
    // no line gives a default Line.
    auto final_of = [&](const std::string& step) {
      auto it = std::find_if(lines.rbegin(), lines.rend(), [&](const auto& l) { return l.step == step; });
      return it == lines.rend() ? steptest::Line{} : *it;
    };
    const char* labels[] = {"FlashBoot", "Code", "Const", "Config"};
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(labels[i]);
      const auto got = final_of(labels[i]);
      std::optional<std::string> reason;
      // The label is matched together with " (" so that it has to be the whole region name. The
      // step's detail repeats the full report entry, such as "Code (cờ tắt)", not just the part in
      // brackets.
      for (const auto& r : sc.skipped)
        if (early || r.rfind(std::string(labels[i]) + " (", 0) == 0) reason = r;
      EXPECT_EQ(got.state, sc.wrote[i] ? "done" : "skipped");
      // A region written for real carries no detail, one walked in a dry run says so, and a
      // skipped one gives the reason found above.
      EXPECT_EQ(got.detail,
                sc.wrote[i] ? (sc.opt.dry_run ? std::optional<std::string>("dry run") : std::nullopt) : reason);
    }
    const auto finish = final_of("finish");
    // Both cases end without the finish frame: a dry run sends nothing, and an early report has
    // nothing to complete.
    EXPECT_EQ(finish.state, sc.opt.dry_run || early ? "skipped" : "done");
    EXPECT_EQ(finish.detail, sc.opt.dry_run ? std::optional<std::string>("dry run")
                             : early        ? std::optional<std::string>("tất cả (4 cờ đều 0)")
                                            : std::nullopt);

    // What the chip holds is what the file says.
    const auto regions = rig.chip->regions();
    // A region the chip never received gives an empty image, which cannot equal the data of a
    // written region.
    auto image = [&](const char* label) {
      return regions.count(label) ? regions.at(label).image() : std::vector<std::uint8_t>{};
    };
    if (!sc.opt.dry_run) {
      if (sc.wrote[1]) {
        EXPECT_EQ(image("Code"), fx.code);
      }
      if (sc.wrote[2]) {
        EXPECT_EQ(image("Const"), fx.konst);
      }
      if (sc.wrote[3]) {
        EXPECT_EQ(image("Config"), fx.config);
      }
      if (sc.wrote[0]) {
        auto fb = image("FlashBoot");
        // The chip's image may be longer than the mini-MVA, provided the rest is zero. This check
        // has to stop the test on a shorter image, because the comparisons below walk
        // fx.mini.size() bytes into fb.
        ASSERT_GE(fb.size(), fx.mini.size());
        EXPECT_TRUE(std::equal(fx.mini.begin(), fx.mini.end(), fb.begin()));
        EXPECT_TRUE(std::all_of(fb.begin() + static_cast<std::ptrdiff_t>(fx.mini.size()), fb.end(),
                                [](std::uint8_t b) { return b == 0; }));
      }
    } else {
      EXPECT_TRUE(regions.empty());
      EXPECT_EQ(rig.transfers(), 0u);
    }
  }
}

// The whole log of a flash with FlashBoot and the dual-bank window, line by line.
TEST(FlashJob, LogLinesOfAFullFlash) {
  // Each of the four replies sets just the flag of the region that comes next, so the log shows
  // which reply led to which region.
  const Fixture fx(standard_file(0x46, 5000), kStandardBody);
  Rig rig(flashtest::flags_script({kBoot, kCode, kConst, kConfig}));
  auto session = rig.session();
  ASSERT_TRUE(proto::flash(session, *rig.link, fx.model, fx.file, {.allow_flashboot = true}).ok());
  auto head = [](std::span<const std::uint8_t> f) { return proto::Session::hex(f.first(24)); };
  // Rebuilds a frame by hand: the body in a zero-filled frame, with the command word over the
  // first 8 bytes and NULs after it.
  auto frame = [&](const char* word) {
    proto::Frame f{};
    std::copy(fx.body.bytes.begin(), fx.body.bytes.end(), f.begin());
    std::fill(f.begin(), f.begin() + 8, 0);
    std::memcpy(f.data(), word, std::strlen(word));
    return f;
  };
  const auto cxxx = head(frame("cxxx"));
  // The finish frame is the same body with "ok" over the low half of code_size.
  auto fin = frame("upinfo");
  fin[8] = 'o';
  fin[9] = 'k';
  // Code is selected by a bare command word, whereas the Const and Config frames also carry size
  // and address.
  proto::Frame code_sel = proto::command_frame(proto::CmdKind::Codedata);
  const auto const_sel = proto::select_frame(proto::CmdKind::Constdat, 100, kConstAddr);
  const auto config_sel = proto::select_frame(proto::CmdKind::Cnfgdat, 300, kConfigAddr);
  // flashboot_size 0x400 shows up in the log as 1024 raw bytes; the header length and CRC are read
  // from this result.
  const auto mini = proto::build_mini_mva(fx.model, fx.file);
  ASSERT_TRUE(mini.ok());
  // Within a region the higher chunks go first and chunk 0 last. Code's 5000 bytes make chunk 1
  // with 904 bytes, then chunk 0 with 4096. A one-chunk region logs the range 1..0, which is
  // empty, and then chunk 0.
  const std::vector<std::string> want = {
      "[info] thân BASIC 56 byte: " + proto::Session::hex(fx.body.bytes),
      "[info] -> cxxx     [" + cxxx + "...]",
      "[info] BASIC_CMD: flags [00 00 00 55] Code=false Const=false Config=false FBoot=true",
      fmt::format("[info] FlashBoot mini-MVA {} byte (1024 raw + {} hdr + 4 CRC), CRC=0x{:04X}", mini->bytes.size(),
                  mini->hdr_len, mini->crc),
      "[info] -> bootdat  [" + head(frame("bootdat")) + "...]",
      "[info] chờ xoá flash 200 ms",
      fmt::format("[info] FlashBoot: {} byte, 1 chunk; ghi chunk 1..0 trước, chunk 0 cuối", mini->bytes.size()),
      "[info] FlashBoot: ghi chunk 0 (cuối cùng)",
      "[info] FlashBoot: xong 1 chunk",
      "[info] chờ cửa sổ dual-bank 4000 ms",
      "[info] -> cxxx     [" + cxxx + "...]",
      "[info] Post-FlashBoot BASIC_CMD: flags [55 00 00 00] Code=true Const=false Config=false FBoot=false",
      "[info] -> codedata [" + head(code_sel) + "...]",
      "[info] chờ xoá flash 6 ms",
      "[info] Code: 5000 byte, 2 chunk; ghi chunk 1..1 trước, chunk 0 cuối",
      "[info] Code: ghi chunk 0 (cuối cùng)",
      "[info] Code: xong 2 chunk",
      "[info] -> cxxx     [" + cxxx + "...]",
      "[info] Pre-Const BASIC_CMD: flags [00 55 00 00] Code=false Const=true Config=false FBoot=false",
      "[info] -> constdat [" + head(const_sel) + "...]",
      "[info] chờ xoá flash 3 ms",
      "[info] Const: 100 byte, 1 chunk; ghi chunk 1..0 trước, chunk 0 cuối",
      "[info] Const: ghi chunk 0 (cuối cùng)",
      "[info] Const: xong 1 chunk",
      "[info] -> cxxx     [" + cxxx + "...]",
      "[info] Config BASIC_CMD: flags [00 00 55 00] Code=false Const=false Config=true FBoot=false",
      "[info] -> cnfgdat  [" + head(config_sel) + "...]",
      "[info] chờ xoá flash 3 ms",
      "[info] Config: 300 byte, 1 chunk; ghi chunk 1..0 trước, chunk 0 cuối",
      "[info] Config: ghi chunk 0 (cuối cùng)",
      "[info] Config: xong 1 chunk",
      "[info] -> upinfo   [" + head(fin) + "...]",
      "[info] Firmware upload complete - chip rebooting",
  };
  // In the progress list that follows, the byte count is the number of acknowledged chunks times
  // 4096, capped at the region's size. After Code's chunk 1, which holds 904 bytes, it reads 4096;
  // after chunk 0 the cap gives 5000 instead of 8192.
  EXPECT_EQ(rig.err_lines(), want);
  // Progress: one event per acknowledged chunk, in write order.
  EXPECT_EQ(rig.sink.progress,
            (std::vector<proto::ProgressEvent>{{"FlashBoot", 0, 1, mini->bytes.size(), mini->bytes.size()},
                                               {"Code", 1, 2, 4096, 5000},
                                               {"Code", 0, 2, 5000, 5000},
                                               {"Const", 0, 1, 100, 100},
                                               {"Config", 0, 1, 300, 300}}));
  EXPECT_TRUE(rig.chip->finished());

  // The steps, with the job's erase and dual-bank waits on the region that sits in them.
  using proto::Step;
  using proto::StepState;
  // The defaults describe plain running, so an entry that names only a step means active with no
  // wait.
  auto at = [](Step s, StepState st = StepState::Active, std::optional<proto::StepWait> w = std::nullopt) {
    return proto::StepEvent{s, st, std::nullopt, std::move(w)};
  };
  auto erase = [](std::uint64_t ms) { return proto::StepWait{"erase", ms}; };
  // A wait shows up as an Active event that carries it, followed by an Active event without it
  // once the wait is over. FlashBoot has two waits, the 200 ms erase and the dual-bank window, and
  // becomes Done only after the second.
  const std::vector<proto::StepEvent> steps = {
      at(Step::Answer),    at(Step::Answer, StepState::Done),
      at(Step::FlashBoot), at(Step::FlashBoot, StepState::Active, erase(200)),
      at(Step::FlashBoot), at(Step::FlashBoot, StepState::Active, proto::StepWait{"dual-bank", 4000}),
      at(Step::FlashBoot), at(Step::FlashBoot, StepState::Done),
      at(Step::Code),      at(Step::Code, StepState::Active, erase(6)),
      at(Step::Code),      at(Step::Code, StepState::Done),
      at(Step::Const),     at(Step::Const, StepState::Active, erase(3)),
      at(Step::Const),     at(Step::Const, StepState::Done),
      at(Step::Config),    at(Step::Config, StepState::Active, erase(3)),
      at(Step::Config),    at(Step::Config, StepState::Done),
      at(Step::Finish),    at(Step::Finish, StepState::Done),
  };
  EXPECT_EQ(rig.sink.steps, steps);
}

TEST(FlashJob, ErrorsEndTheJobWithoutAFinishFrame) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    proto::FlashOptions opt;
    sim::BootScript script;
    std::string error;
    const char* failed_step;
  };
  const auto good = standard_file();
  auto bad_crc = tvtest::MvaBuilder().code(0, 5000).constant(kConstAddr, 100).bad_crc().build();
  const auto bad_model = *mva::parse(bad_crc);
  // No Code block means no metadata, so FlashBoot cannot go ahead when the reply asks for it.
  auto no_meta = tvtest::MvaBuilder().version(1).constant(kConstAddr, 100).build();
  // The first BASIC gets a full reply. The second, sent before Const, gets 11 bytes, one below the
  // 12 the job needs.
  sim::BootScript short_basic = flashtest::flags_script({kRegions});
  short_basic.basic.push_back({kRegions, 11});
  // Acknowledgements are numbered by arrival over the whole job, from 0: Code chunk 1, Code chunk
  // 0, then Const chunk 0.
  sim::BootScript bad_ack = flashtest::flags_script({kRegions});
  bad_ack.acks[1] = {0x00, {}};  // the second chunk to arrive: Code chunk 0
  sim::BootScript short_ack = flashtest::flags_script({kRegions});
  short_ack.acks[2] = {{}, 4};  // Const chunk 0
  const std::vector<Case> cases = {
      {"CRC mismatch",
       bad_crc,
       {},
       {},
       fmt::format("CRC file MVA sai: tính 0x{:04X}, trong file 0x{:04X}", bad_model.crc_computed,
                   bad_model.crc_stored),
       "check"},
      {"FlashBoot due without code metadata",
       no_meta,
       {.allow_flashboot = true},
       flashtest::flags_script({kAll}),
       "Missing code metadata for FlashBoot",
       "FlashBoot"},
      {"short reply to the Pre-Const BASIC", good, {}, short_basic, "phản hồi cxxx chỉ 11 byte, cần >= 12", "Const"},
      {"bad acknowledgement", good, {}, bad_ack, "Chunk 0 bad ACK: 0x00", "Code"},
      {"short acknowledgement", good, {}, short_ack, "phản hồi chunk quá ngắn", "Const"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture fx(c.file);
    Rig rig(c.script);
    auto session = rig.session();
    auto r = proto::flash(session, *rig.link, fx.model, fx.file, c.opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The failure lands on the step that was running, never on the chip's answer for a host-side refusal.
    const auto lines = steptest::lines_of(rig.sink.steps);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().step, c.failed_step);
    // The CRC refusal happens in the "check" step, before the chip is asked, so the expected start
    // is taken from the feed's own first line instead of being fixed to "answer".
    EXPECT_EQ(steptest::check_stream(lines, lines.front().step, c.error), "");
    const auto cmds = rig.chip->commands();
    // A failed job must not send upinfo, the frame that completes the flash.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "upinfo"), 0);
    EXPECT_FALSE(rig.chip->finished());
  }
  // CRC is judged before anything is logged or sent; missing metadata after the first BASIC only.
  {
    const Fixture fx(bad_crc);
    Rig rig;
    auto session = rig.session();
    EXPECT_FALSE(proto::flash(session, *rig.link, fx.model, fx.file, {}).ok());
    EXPECT_EQ(rig.err.str(), "");
    EXPECT_EQ(rig.transfers(), 0u);
  }
  {
    const Fixture fx(no_meta);
    Rig rig(flashtest::flags_script({kAll}));
    auto session = rig.session();
    EXPECT_FALSE(proto::flash(session, *rig.link, fx.model, fx.file, {.allow_flashboot = true}).ok());
    // The single cxxx shows that the job got as far as the reply asking for FlashBoot and sent no
    // command after it.
    EXPECT_EQ(rig.chip->commands(), std::vector<std::string>{"cxxx"});
  }
}

// The flash used for cancellation and faults: every kind of frame and wait.
struct FullFlash {
  // The marker 0x46 brings in the 4000 ms wait, and kAll together with allow_flashboot has each
  // region written.
  Fixture fx{standard_file(0x46, 5000), kStandardBody};
  sim::BootScript script = flashtest::flags_script({kAll});
  proto::FlashOptions opt{.allow_flashboot = true};
};

// A failed finish frame does not fail the job: it is logged behind this prefix and the report is
// still returned.
const char* kFinishIgnored = "[info] Finish cmd ignored (chip rebooting): ";

TEST(FlashJob, CancelAtEveryTransferAndEveryWait) {
  const FullFlash ff;
  // An undisturbed run counts the transfers and waits first. These totals bound the loops below,
  // so a longer or shorter sequence is still covered at each point.
  std::size_t total_transfers = 0, total_sleeps = 0;
  {
    Rig rig(ff.script);
    auto s = rig.session();
    ASSERT_TRUE(proto::flash(s, *rig.link, ff.fx.model, ff.fx.file, ff.opt).ok());
    total_transfers = rig.transfers();
    // acts holds transfers and waits together, so what is not a transfer is a wait.
    total_sleeps = rig.acts.size() - total_transfers;
  }
  // point: after transfer k (or during sleep k) the flag goes up.
  for (bool at_sleep : {false, true}) {
    const std::size_t points = at_sleep ? total_sleeps : total_transfers;
    // k counts from 1 because the hooks raise seen before they compare it.
    for (std::size_t k = 1; k <= points; ++k) {
      SCOPED_TRACE((at_sleep ? "sleep " : "transfer ") + std::to_string(k));
      Rig rig(ff.script);
      std::size_t cancelled_at = 0;  // timeline length when the flag went up
      std::size_t seen = 0;
      if (at_sleep) {
        rig.on_sleep = [&](std::size_t len) {
          if (++seen == k) {
            rig.cancel->store(true);
            cancelled_at = len;
          }
        };
      } else {
        // The flag goes up once transfer k has been recorded, so cancelled_at is the index of the
        // first act that the cancellation could prevent.
        rig.bus.add_observer([&](const sim::TransferEvent&, const sim::Transfer&) {
          if (++seen == k) {
            rig.cancel->store(true);
            cancelled_at = rig.acts.size();
          }
        });
      }
      auto s = rig.session();
      auto r = proto::flash(s, *rig.link, ff.fx.model, ff.fx.file, ff.opt);
      // Proves that point k was reached; without it a run in which the flag never went up could
      // pass for a cancelled one.
      ASSERT_GT(cancelled_at, 0u);
      // After the flag: no report goes out; only the read that completes a
      // command or a chunk may follow, and the 100 ms before the finish frame.
      std::size_t gets = 0;
      for (std::size_t i = cancelled_at; i < rig.acts.size(); ++i) {
        EXPECT_NE(rig.acts[i].kind, Act::Set) << "at " << i;
        gets += rig.acts[i].kind == Act::Get;
      }
      EXPECT_LE(gets, 1u);
      const auto lines = rig.err_lines();
      // Three outcomes are possible: the flag came with the last transfer and the job ended
      // normally, the finish frame was refused, or the job stopped earlier with the cancellation
      // error.
      if (r.ok() && rig.chip->finished()) {
        EXPECT_EQ(cancelled_at, rig.acts.size());  // raised by the finish frame itself
      } else if (r.ok()) {
        // Only once the last region is done: the finish frame is refused, logged and ignored.
        EXPECT_TRUE(r->wrote_config);
        ASSERT_GE(lines.size(), 2u);
        // One more log line follows this message, so it is the last but one. The std::string is
        // needed because two C strings cannot be joined with +.
        EXPECT_EQ(lines[lines.size() - 2], std::string(kFinishIgnored) + "Upload cancelled");
        EXPECT_FALSE(rig.chip->finished());
      } else {
        EXPECT_EQ(r.error(), "Upload cancelled");
      }
      EXPECT_EQ(steptest::check_stream(steptest::lines_of(rig.sink.steps), "answer",
                                       r.ok() ? std::nullopt : std::optional<std::string>(r.error())),
                "");
    }
  }
}

TEST(FlashJob, FailureAtEveryTransfer) {
  const FullFlash ff;
  std::size_t total = 0;
  {
    Rig rig(ff.script);
    auto s = rig.session();
    ASSERT_TRUE(proto::flash(s, *rig.link, ff.fx.model, ff.fx.file, ff.opt).ok());
    total = rig.transfers();
  }
  struct Fault {
    int code;
    bool unplug;
  };
  for (const Fault f : {Fault{LIBUSB_ERROR_PIPE, false}, Fault{LIBUSB_ERROR_TIMEOUT, false}, Fault{0, true}}) {
    // An unplugged device shows up as LIBUSB_ERROR_NO_DEVICE, so the text comes from that code and
    // not from the 0 held in the Fault.
    const std::string text = usb::error_text(f.unplug ? LIBUSB_ERROR_NO_DEVICE : f.code);
    for (std::size_t k = 1; k <= total; ++k) {
      SCOPED_TRACE(text + " at transfer " + std::to_string(k));
      sim::BootScript script = ff.script;
      // The script counts transfers from 0 and fail_transfer from 1, so both ways hit the same
      // transfer k.
      if (f.unplug) script.fault = sim::BootScript::Fault{k - 1, 0, true};
      Rig rig(script);
      if (!f.unplug) rig.bus.fail_transfer(k, f.code);
      auto s = rig.session();
      auto r = proto::flash(s, *rig.link, ff.fx.model, ff.fx.file, ff.opt);
      // The last transfer is the one point where an error leaves the job successful.
      if (k == total) {
        // The finish frame: the chip may already be restarting.
        ASSERT_TRUE(r.ok());
        const auto lines = rig.err_lines();
        EXPECT_EQ(lines[lines.size() - 2], kFinishIgnored + text);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), text);
        // The failed transfer is counted too, so equality also means that the job does not retry,
        // not even after a timeout.
        EXPECT_EQ(rig.transfers(), k);  // nothing after the failure
      }
      // The step feed must end as the job did: with the error text after a failure, and without
      // one when the finish error was ignored.
      EXPECT_EQ(steptest::check_stream(steptest::lines_of(rig.sink.steps), "answer",
                                       r.ok() ? std::nullopt : std::optional<std::string>(r.error())),
                "");
    }
  }
}

}  // namespace
