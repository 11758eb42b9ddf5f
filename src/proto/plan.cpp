/*
 * Turns a parsed MVA into what a flash will write, and holds the rules that pick the regions.
 * plan_flash builds the full plan, whose regions stand in the fixed order Code, Const, Config that
 * the flash job indexes by position. An outline keeps just lengths and waits, from which the
 * expected regions and the time estimate are computed. The job and expected_regions share the same
 * decision functions, so a forecast follows the rules of the real run.
 */
#include "proto/plan.hpp"

#include <algorithm>
#include <iterator>

namespace proto {

// Adding the partial chunk separately avoids the overflow that rounding len up before the division
// could cause.
std::uint64_t chunk_count(std::uint64_t len) {
  return len / kChunkSize + (len % kChunkSize != 0 ? 1 : 0);
}

std::uint64_t erase_wait_ms(std::uint64_t size) {
  // Above the limit the 8 ms rate applies to every chunk, not just to those past it.
  return chunk_count(size) * (size <= kEraseSlowAbove ? 3 : 8);
}

namespace {

// [offset, offset + len) inside the file, without overflow.
bool in_file(std::uint64_t offset, std::uint64_t len, std::size_t file_len) {
  // The first test keeps the subtraction from wrapping. With a 100-byte file, offset 90 and len 20
  // fail because only 10 bytes remain.
  return offset <= file_len && len <= file_len - offset;
}

// A dual-bank chip says so in the second code header.
constexpr std::uint8_t kDualBankMarkers[] = {0x46, 0xFF};

}  // namespace

std::optional<RegionPlan> plan_region(const mva::Mva& m, std::span<const std::uint8_t> file, std::uint8_t kind) {
  const CmdKind select = kind == mva::kCode    ? CmdKind::Codedata
                         : kind == mva::kConst ? CmdKind::Constdat
                                               : CmdKind::Cnfgdat;
  const mva::Block* b = mva::first_block(m, kind);
  if (!b) return std::nullopt;
  std::uint64_t skip = 0;
  std::uint32_t flash_addr = b->flash_addr;
  std::string label = b->name;
  if (kind == mva::kCode) {
    // A Code payload no longer than the FlashBoot area leaves len 0, so the region is planned but
    // not writable.
    skip = std::min<std::uint64_t>(b->payload_len, mva::kFlashBootArea);
    flash_addr += mva::kFlashBootArea;
    label = "Code";
  }
  const std::uint64_t len = b->payload_len - skip;
  RegionPlan r{{std::move(label), len, chunk_count(len), erase_wait_ms(len), flash_addr},
               select,
               kind == mva::kCode ? 0 : b->flash_addr,
               false,
               {}};
  // The whole block must lie in the file, including the skipped part. A region that fails this is
  // still returned with its sizes, but without data. r.data is a view into file, so those bytes
  // must outlive the plan.
  if (len != 0 && in_file(b->payload_file_offset, b->payload_len, file.size())) {
    r.writable = true;
    r.data = file.subspan(b->payload_file_offset + skip, len);
  }
  return r;
}

FlashPlan plan_flash(const mva::Mva& m, std::span<const std::uint8_t> file) {
  return FlashPlan{
      build_basic_body(m),
      build_mini_mva(m, file),
      needs_dual_bank_wait(m),
      {plan_region(m, file, mva::kCode), plan_region(m, file, mva::kConst), plan_region(m, file, mva::kConfig)}};
}

std::vector<PlanEntry> plan_entries(const FlashPlan& plan) {
  std::vector<PlanEntry> out;
  for (const auto& r : plan.regions)
    if (r) out.push_back(r->entry);
  return out;
}

std::vector<PlanEntry> build_plan(const mva::Mva& m) {
  // The empty span is enough because the entries take their lengths and addresses from m alone.
  return plan_entries(plan_flash(m, {}));
}

bool needs_dual_bank_wait(const mva::Mva& m) {
  if (!m.code_meta || !m.code_meta->dual_bank_marker) return false;
  const std::uint8_t marker = *m.code_meta->dual_bank_marker;
  return std::find(std::begin(kDualBankMarkers), std::end(kDualBankMarkers), marker) != std::end(kDualBankMarkers);
}

bool forced(const FlashOptions& o) {
  return o.dry_run || o.ignore_flags;
}

bool nothing_wanted(const FlashOptions& o, const Flags& f) {
  return f.raw == 0 && !forced(o);
}

StepDecision decide_flashboot(const FlashOptions& o, const Flags& f) {
  if (!(forced(o) || f.flashboot)) return StepDecision::NotDue;
  return o.allow_flashboot ? StepDecision::Write : StepDecision::NotAllowed;
}

StepDecision decide_region(const FlashOptions& o, bool flag, bool has_data) {
  // Tested before the data, so a region that is both unwanted and empty counts as NotDue and not
  // as NoData.
  if (!(forced(o) || flag)) return StepDecision::NotDue;
  return has_data ? StepDecision::Write : StepDecision::NoData;
}

PlanOutline outline(const FlashPlan& plan) {
  PlanOutline o{plan_entries(plan), std::nullopt, plan.dual_bank_wait};
  if (plan.flashboot) o.flashboot_len = plan.flashboot->bytes.size();
  return o;
}

namespace {

bool region_flag(const Flags& f, const std::string& label) {
  if (label == "Code") return f.code;
  if (label == "Const") return f.konst;
  return f.config;
}

}  // namespace

// An outline holds no file bytes, so a non-zero length stands in for the job's writable test; a
// block reaching past the end of the file is still listed.
std::vector<ExpectedRegion> expected_regions(const PlanOutline& plan, const FlashOptions& options,
                                             const std::optional<Flags>& flags) {
  // Not asked yet: every region is taken as wanted, FlashBoot as not.
  const Flags f = flags ? *flags : Flags{true, true, true, false, ~std::uint32_t{0}};
  std::vector<ExpectedRegion> out;
  if (nothing_wanted(options, f)) return out;
  if (plan.flashboot_len && decide_flashboot(options, f) == StepDecision::Write)
    out.push_back({"FlashBoot", *plan.flashboot_len});
  for (const PlanEntry& e : plan.regions)
    if (decide_region(options, region_flag(f, e.label), e.len != 0) == StepDecision::Write)
      out.push_back({e.label, e.len});
  return out;
}

FlashEstimate estimate_flash(const PlanOutline& plan) {
  constexpr std::uint64_t kPacing = kReportsPerChunk * kReportPauseMs;
  FlashEstimate t;
  std::uint64_t chunks = 0;
  t.fixed_ms = kBeforeFinishMs;
  for (const PlanEntry& e : plan.regions) {
    // Erase waits and report pauses are fixed; transfer time is added only to total_ms.
    t.fixed_ms += e.erase_wait_ms + e.n_chunks * kPacing;
    chunks += e.n_chunks;
  }
  t.total_ms = t.fixed_ms + chunks * kChunkTransferMs;
  if (plan.flashboot_len) {
    // Reported apart from total_ms, which does not include it.
    t.flashboot_ms = kFlashBootEraseMs + chunk_count(*plan.flashboot_len) * (kPacing + kChunkTransferMs) +
                     (plan.dual_bank_wait ? kDualBankWaitMs : 0);
  }
  return t;
}

}  // namespace proto
