// The page predicts which regions a flash writes and how long it takes with a
// copy of proto/plan's arithmetic (ui/src/panels/flash/progress.ts). This test
// writes proto's answers for a table of files, options and chip flags into
// tests/fixtures/plans.json, from the inspection report the page receives; the
// page's Vitest runs its copy over the same table, so a drift on either side
// fails a test (recorded.hpp: TONVALE_UPDATE_FIXTURES=1 records it anew).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/json_mva.hpp"
#include "lib_desktop/mva_info.hpp"
#include "mva_builder.hpp"
#include "proto/plan.hpp"
#include "recorded.hpp"

#ifndef TONVALE_FIXTURES_DIR
#error "TONVALE_FIXTURES_DIR must name tests/fixtures"
#endif

namespace {

using app_lib::json;
using tvtest::MvaBuilder;

struct File {
  const char* name;
  MvaBuilder file;
};

std::vector<File> files() {
  return {
      {"three regions, FlashBoot, dual-bank", MvaBuilder()
                                                  .chip(0xB2, 0x16)
                                                  .code(0, 5000, {.flashboot_size = 0x400, .dual_bank_marker = 0x46})
                                                  .constant(0x1F0000, 100)
                                                  .config(0x1FF000, 300)},
      {"Code of exactly 64 KiB, empty Const, no Config",
       MvaBuilder().code(0x1000, 0, {.dual_bank_marker = 0xFF}).constant(0x1F0000, 0)},
      {"no code metadata, Const past the slow-erase threshold",
       MvaBuilder().code_payload(0x1000, 255).constant(0x1000, 0x1F3001).config(0x1FF000, 4097)},
      {"nothing to write", MvaBuilder().version(1)},
  };
}

json options_json(const proto::FlashOptions& o) {
  return json{{"dry_run", o.dry_run}, {"allow_flashboot", o.allow_flashboot}, {"ignore_flags", o.ignore_flags}};
}

json outcome(const app_lib::MvaInfo& info, const proto::FlashOptions& o, const std::optional<proto::Flags>& f) {
  json expected = json::array();
  for (const auto& r : proto::expected_regions(app_lib::outline(info), o, f))
    expected.push_back(json{{"label", r.label}, {"total", r.len}});
  return json{{"options", options_json(o)}, {"flags", f ? app_lib::encode(*f) : json(nullptr)}, {"expected", expected}};
}

// One line per file: the report as the page gets it, the estimate, and the
// expected regions for each pair of options and flags.
std::vector<std::string> record() {
  const proto::FlashOptions options[] = {
      {}, {false, true, false}, {true, false, false}, {true, true, false}, {false, false, true}, {false, true, true}};
  const std::optional<proto::Flags> flags[] = {
      std::nullopt,
      proto::Flags{},
      proto::Flags{true, true, true, true, 0x55555555},
      proto::Flags{false, false, false, false, 0x01010101},
      proto::Flags{true, false, false, true, 0x55000055},
      proto::Flags{false, true, true, false, 0x00555500},
  };
  std::vector<std::string> lines{"["};
  const auto all = files();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto bytes = all[i].file.build();
    auto info = app_lib::inspect_bytes(bytes);
    EXPECT_TRUE(info.ok()) << all[i].name;
    if (!info) continue;
    const proto::FlashEstimate t = proto::estimate_flash(app_lib::outline(*info));
    json runs = json::array();
    for (const auto& o : options)
      for (const auto& f : flags) runs.push_back(outcome(*info, o, f));
    const json line{{"name", all[i].name},
                    {"info", app_lib::encode(*info)},
                    {"estimate",
                     {{"fixed_ms", t.fixed_ms},
                      {"total_ms", t.total_ms},
                      {"flashboot_ms", t.flashboot_ms ? json(*t.flashboot_ms) : json(nullptr)}}},
                    {"runs", runs}};
    lines.push_back(line.dump(-1, ' ', false, json::error_handler_t::strict) + (i + 1 < all.size() ? "," : ""));
  }
  lines.emplace_back("]");
  return lines;
}

TEST(PlansFixture, PredictionsMatchTheBackEnd) {
  const auto fresh = record();
  tvtest::check_recorded(fmt::format("{}/plans.json", TONVALE_FIXTURES_DIR), fresh);
}

}  // namespace
