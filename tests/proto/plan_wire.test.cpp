// The plan the inspection shows is the plan the flash job runs: for a table of
// files, what a forced flash selects, erases, chunks and writes on the
// simulated wire, read back from the wire, equals the plan entries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "flash_rig.hpp"
#include "mva_builder.hpp"
#include "proto/flash.hpp"
#include "proto/plan.hpp"

namespace {

using flashtest::Act;
using tvtest::MvaBuilder;

// One region as the wire shows it.
struct WireRegion {
  std::string label;
  std::uint64_t len = 0;
  std::uint64_t n_chunks = 0;
  std::uint64_t erase_wait_ms = 0;
  std::optional<std::uint32_t> flash_addr;  // the Code select frame carries none
  std::vector<std::uint8_t> bytes;
};

// Rebuilds the written regions from three records of one run: the acts give order, address and
// erase wait, the progress events give length and chunk count, and the chip gives the stored
// bytes. A region selected twice comes out twice, which the size check in the test then catches.
std::vector<WireRegion> regions_on_the_wire(const flashtest::Rig& rig) {
  static const std::map<std::string, std::string> kSelects = {
      {"codedata", "Code"}, {"constdat", "Const"}, {"cnfgdat", "Config"}};
  std::vector<WireRegion> out;
  const auto& acts = rig.acts;
  for (std::size_t i = 0; i < acts.size(); ++i) {
    if (acts[i].kind != Act::Set || acts[i].data.size() != proto::kFrameLen) continue;
    // The word is zero-padded, but codedata fills all eight characters with no zero after it, so
    // the length has to be bounded by kWordLen.
    const std::string word(reinterpret_cast<const char*>(acts[i].data.data()),
                           strnlen(reinterpret_cast<const char*>(acts[i].data.data()), proto::kWordLen));
    const auto it = kSelects.find(word);
    if (it == kSelects.end()) continue;
    WireRegion r;
    r.label = it->second;
    if (word != "codedata") r.flash_addr = tv::le32(acts[i].data, proto::kSelectAddrAt);
    // The act straight after a select is taken as its erase wait; if that is not a sleep, the wait
    // stays 0 and the comparison with the plan fails.
    if (i + 1 < acts.size() && acts[i + 1].kind == Act::Sleep) r.erase_wait_ms = acts[i + 1].ms;
    // Progress events carry the region's totals, so a later match may overwrite an earlier one.
    for (const auto& p : rig.sink.progress) {
      if (p.label != r.label) continue;
      r.len = p.bytes_total;
      r.n_chunks = p.total_chunks;
    }
    r.bytes = rig.chip->regions().at(r.label).image();
    out.push_back(std::move(r));
  }
  return out;
}

TEST(PlanOnTheWire, ForcedFlashWritesExactlyThePlannedRegions) {
  const struct {
    const char* what;
    MvaBuilder file;
  } cases[] = {
      {"all three regions, Config before Const in the file",
       MvaBuilder().version(1).config(0x1FF000, 300).code(0x10000, 0x3001).constant(0x1F0000, 9000)},
      {"Code exactly one byte", MvaBuilder().code(0xFFFF8000, 1).constant(0x1000, 4096)},
      {"Code payload exactly 64 KiB: shown, nothing to write", MvaBuilder().code(0x1000, 0).config(0x2000, 5)},
      {"Const of length 0: shown, nothing to write", MvaBuilder().code(0, 4097).constant(0x3000, 0)},
      {"no Code block", MvaBuilder().constant(0x1F0000, 10000).config(0x1FF000, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = c.file.build();
    auto m = mva::parse(file);
    ASSERT_TRUE(m.ok()) << m.error();
    const proto::FlashPlan plan = proto::plan_flash(*m, file);

    // The chip answers that it wants nothing, so the regions are written on the strength of
    // ignore_flags alone.
    flashtest::Rig rig(flashtest::flags_script({{0, 0, 0, 0}}));
    auto session = rig.session();
    auto report = proto::flash(session, *rig.link, *m, file, {.ignore_flags = true});
    ASSERT_TRUE(report.ok()) << report.error();

    // What the inspection shows, less the regions with nothing to write.
    std::vector<WireRegion> want;
    for (const auto& r : plan.regions) {
      // An empty slot means the file has no such block; a length of 0 means the plan shows the
      // region but no select frame is expected.
      if (!r || r->entry.len == 0) continue;
      ASSERT_TRUE(r->writable);
      WireRegion w{r->entry.label,         r->entry.len, r->entry.n_chunks,
                   r->entry.erase_wait_ms, std::nullopt, std::vector<std::uint8_t>(r->data.begin(), r->data.end())};
      if (r->entry.label != "Code") w.flash_addr = r->entry.flash_addr;
      want.push_back(std::move(w));
    }
    const auto got = regions_on_the_wire(rig);
    ASSERT_EQ(got.size(), want.size());
    // Both lists are compared by index, so order counts too: in the first case Config comes first
    // in the file, yet the wire has to show Code with 4 chunks, then Const with 3 and Config with
    // 1.
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].label);
      EXPECT_EQ(got[i].label, want[i].label);
      EXPECT_EQ(got[i].len, want[i].len);
      EXPECT_EQ(got[i].n_chunks, want[i].n_chunks);
      EXPECT_EQ(got[i].erase_wait_ms, want[i].erase_wait_ms);
      EXPECT_EQ(got[i].flash_addr, want[i].flash_addr);
      EXPECT_EQ(got[i].bytes, want[i].bytes);
    }
    // The entries taken from the full plan and those built from the parsed file alone have to
    // agree, regions of length 0 included.
    EXPECT_EQ(proto::plan_entries(plan), proto::build_plan(*m));
    EXPECT_TRUE(rig.chip->protocol_errors().empty());
  }
}

}  // namespace
