#include "proto/plan.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mva_builder.hpp"

namespace {

using tvtest::MvaBuilder;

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
  const Plan want = {
      {"Code", 0x3001, 4, 12, 0x20000}, {"Const", 0x1F3000, 499, 1497, 0x1F0000}, {"Config", 300, 1, 3, 0x1FF000}};
  EXPECT_EQ(proto::build_plan(m), want);
  EXPECT_EQ(m.flash_map.size(), 6u);
}

TEST(Plan, Edges) {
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

TEST(Plan, EstimatedDurationAddsErasePacingAndFixedWaits) {
  auto m = parsed(MvaBuilder().code(0, 0x3001).constant(0x1F0000, 5000));
  auto plan = proto::build_plan(m);
  // Code 4 chunks (erase 12), Const 2 chunks (erase 6), 80 ms per chunk, 100 ms before finish.
  EXPECT_EQ(proto::estimated_flash_ms(m, plan, std::nullopt), 12u + 6 + 6 * 80 + 100);
  // FlashBoot of 5000 bytes: 200 ms erase + 2 chunks; marker 0 means no dual-bank pause.
  EXPECT_EQ(proto::estimated_flash_ms(m, plan, 5000), 12u + 6 + 6 * 80 + 100 + 200 + 2 * 80);

  for (std::uint8_t marker : {0x46, 0xFF}) {
    auto dual = parsed(MvaBuilder().code(0, 0x100, {.dual_bank_marker = marker}));
    EXPECT_TRUE(proto::needs_dual_bank_wait(dual));
    EXPECT_EQ(proto::estimated_flash_ms(dual, {}, 100) - proto::estimated_flash_ms(dual, {}, std::nullopt),
              200u + 80 + 4000);
  }
  EXPECT_FALSE(proto::needs_dual_bank_wait(parsed(MvaBuilder().code(0, 0x100, {.dual_bank_marker = 0x45}))));
  EXPECT_FALSE(proto::needs_dual_bank_wait(parsed(MvaBuilder().code(0, 0xD0, {.dual_bank_marker = 0x46}))));
}

TEST(EraseWait, ChunksAndThreshold) {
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
