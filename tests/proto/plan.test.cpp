/*
 * Checks the flash plan worked out from an MVA file: which regions it holds, how long erasing and
 * sending take, and which regions a job is expected to write. Most files are put together with
 * MvaBuilder, parsed, and compared with values written out by hand, so no device or bus takes
 * part. The prediction test skips parsing and fills in an outline directly. The estimates build on
 * the chunk count and erase wait that the last test pins down on their own.
 */
#include "proto/plan.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mva_builder.hpp"

namespace {

using tvtest::MvaBuilder;

// A failed parse is recorded as a test failure and yields an empty Mva, so the caller goes on to
// its comparison instead of dereferencing an error.
mva::Mva parsed(const MvaBuilder& b) {
  auto r = mva::parse(b.build());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : mva::Mva{};
}

using Plan = std::vector<proto::PlanEntry>;

TEST(Plan, FirstBlockOfEachKindInFixedOrder) {
  auto m = parsed(MvaBuilder()
                      .config(0x1FF000, 300)
                      .constant(0x1F0000, 0x1F3000)
                      .code(0x00010000, 0x3001)
                      .config(0x2FF000, 77)  // a second Config: in the flash map only
                      .constant(0x3F0000, 1));
  // The order comes from the plan, not from the file, where Config stands first. Code's 0x3001
  // bytes are 12289, one more than three chunks of 4096, hence 4 chunks at 3 ms each; its address
  // is the block's 0x10000 plus 64 KiB.
  const Plan want = {
      {"Code", 0x3001, 4, 12, 0x20000}, {"Const", 0x1F3000, 499, 1497, 0x1F0000}, {"Config", 300, 1, 3, 0x1FF000}};
  EXPECT_EQ(proto::build_plan(m), want);
  EXPECT_EQ(m.flash_map.size(), 6u);
}

TEST(Plan, Edges) {
  // Code addresses move up by 0x10000 in 32-bit arithmetic: 0x1000 becomes 0x11000, and 0xFFFF8000
  // wraps round to 0x8000. A Code entry of length 0 stays in the plan, with no chunks and no wait.
  const struct {
    const char* what;
    MvaBuilder file;
    Plan want;
  } cases[] = {
      {"Code payload exactly 64 KiB", MvaBuilder().code(0x1000, 0), {{"Code", 0, 0, 0, 0x11000}}},
      {"Code without metadata still planned", MvaBuilder().code_payload(0x1000, 255), {{"Code", 0, 0, 0, 0x11000}}},
      {"Code address wraps", MvaBuilder().code(0xFFFF8000, 1), {{"Code", 1, 1, 3, 0x8000}}},
      {"Const one byte over the threshold",
       MvaBuilder().constant(0x1000, 0x1F3001),
       {{"Const", 0x1F3001, 500, 4000, 0x1000}}},
      {"nothing to write", MvaBuilder().version(1), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::build_plan(parsed(c.file)), c.want) << c.what;
}

proto::PlanOutline outline_of(const MvaBuilder& b) {
  const auto file = b.build();
  return proto::outline(proto::plan_flash(*mva::parse(file), file));
}

TEST(Plan, EstimateAddsErasePacingTransferAndFixedWaits) {
  // Code 0x3001 bytes: 4 chunks, erase 12 ms; Const 5000: 2 chunks, erase 6 ms.
  const auto plan = outline_of(MvaBuilder().code(0, 0x3001).constant(0x1F0000, 5000));
  ASSERT_TRUE(plan.flashboot_len.has_value());
  EXPECT_FALSE(plan.dual_bank_wait);
  const proto::FlashEstimate t = proto::estimate_flash(plan);
  // 100 before finish + erase 12 + 6 + 6 chunks of 80 ms pacing.
  EXPECT_EQ(t.fixed_ms, 598u);
  // Plus 20 ms of USB traffic per chunk.
  EXPECT_EQ(t.total_ms, 718u);
  // FlashBoot: 200 ms erase and 100 ms per chunk of the mini-MVA.
  EXPECT_EQ(t.flashboot_ms, 200 + 100 * proto::chunk_count(*plan.flashboot_len));

  // The bank wait adds 4000 ms to the FlashBoot time. Markers 0x46 and 0xFF bring it on and 0x45
  // does not; nor does 0x46 when Code has just 0xD0 bytes.
  for (std::uint8_t marker : {0x46, 0xFF}) {
    const auto dual = outline_of(MvaBuilder().code(0, 0x100, {.dual_bank_marker = marker}));
    EXPECT_TRUE(dual.dual_bank_wait);
    EXPECT_EQ(proto::estimate_flash(dual).flashboot_ms, 200 + 100 * proto::chunk_count(*dual.flashboot_len) + 4000);
  }
  EXPECT_FALSE(
      proto::needs_dual_bank_wait(*mva::parse(MvaBuilder().code(0, 0x100, {.dual_bank_marker = 0x45}).build())));
  EXPECT_FALSE(
      proto::needs_dual_bank_wait(*mva::parse(MvaBuilder().code(0, 0xD0, {.dual_bank_marker = 0x46}).build())));

  // No mini-MVA, nothing to write: only the pause before finish.
  const proto::FlashEstimate none = proto::estimate_flash(outline_of(MvaBuilder().version(1)));
  EXPECT_EQ(none, (proto::FlashEstimate{100, 100, std::nullopt}));
}

// The predictions decide as the job decides; the job's own table
// (flash.test.cpp) shows what it writes for the same options and flags.
TEST(Plan, ExpectedRegionsFollowTheJobsDecisions) {
  proto::PlanOutline plan;
  // Const has length 0 here, so it is missing from each expected list, even with its flag set or
  // the flags ignored.
  plan.regions = {{"Code", 5000, 2, 6, 0x10000}, {"Const", 0, 0, 0, 0x1F0000}, {"Config", 300, 1, 3, 0x1FF000}};
  plan.flashboot_len = 9000;
  using R = std::vector<proto::ExpectedRegion>;
  // The fields run Code, Const, Config, FlashBoot, then the raw reply word. In odd the raw word is
  // nonzero but no flag is set, so a decision based on raw alone would show up as an extra region.
  const proto::Flags none{}, all{true, true, true, true, 0x55555555}, odd{false, false, false, false, 0x01010101};
  const proto::Flags boot_code{true, false, false, true, 0x55000055};
  const struct {
    const char* what;
    proto::FlashOptions opt;
    std::optional<proto::Flags> flags;
    R want;
  } cases[] = {
      {"not asked yet: every region with data", {}, std::nullopt, {{"Code", 5000}, {"Config", 300}}},
      {"not asked yet, allowed: FlashBoot only when forced",
       {false, true, false},
       std::nullopt,
       {{"Code", 5000}, {"Config", 300}}},
      {"dry run, allowed", {true, true, false}, std::nullopt, {{"FlashBoot", 9000}, {"Code", 5000}, {"Config", 300}}},
      {"all flags 0: nothing", {}, none, {}},
      {"all flags 0, ignore_flags: every region but FlashBoot",
       {false, false, true},
       none,
       {{"Code", 5000}, {"Config", 300}}},
      {"raw not 0 but no flag set", {}, odd, {}},
      {"all wanted, FlashBoot not allowed", {}, all, {{"Code", 5000}, {"Config", 300}}},
      {"FlashBoot and Code wanted, allowed", {false, true, false}, boot_code, {{"FlashBoot", 9000}, {"Code", 5000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::expected_regions(plan, c.opt, c.flags), c.want) << c.what;

  plan.flashboot_len.reset();  // no mini-MVA: the job would fail there, so nothing is expected of it
  EXPECT_EQ(proto::expected_regions(plan, {true, true, false}, all), (R{{"Code", 5000}, {"Config", 300}}));
}

TEST(EraseWait, ChunksAndThreshold) {
  // Up to 0x1F3000 bytes the wait is 3 ms per chunk, above that 8 ms. One byte makes the jump: 499
  // chunks take 1497 ms, 500 take 4000.
  const struct {
    std::uint64_t size, chunks, wait;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 3},
      {4096, 1, 3},
      {4097, 2, 6},
      {0x1F3000, 499, 1497},
      {0x1F3001, 500, 4000},
      {0x200000, 512, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto::chunk_count(c.size), c.chunks) << c.size;
    EXPECT_EQ(proto::erase_wait_ms(c.size), c.wait) << c.size;
  }
}

}  // namespace
