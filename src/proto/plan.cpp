#include "proto/plan.hpp"

#include <algorithm>
#include <iterator>

namespace proto {

std::uint64_t chunk_count(std::uint64_t len) {
  return len / kChunkSize + (len % kChunkSize != 0 ? 1 : 0);
}

std::uint64_t erase_wait_ms(std::uint64_t size) {
  return chunk_count(size) * (size <= kEraseSlowAbove ? 3 : 8);
}

namespace {

// [offset, offset + len) inside the file, without overflow.
bool in_file(std::uint64_t offset, std::uint64_t len, std::size_t file_len) {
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
  return plan_entries(plan_flash(m, {}));
}

bool needs_dual_bank_wait(const mva::Mva& m) {
  if (!m.code_meta || !m.code_meta->dual_bank_marker) return false;
  const std::uint8_t marker = *m.code_meta->dual_bank_marker;
  return std::find(std::begin(kDualBankMarkers), std::end(kDualBankMarkers), marker) != std::end(kDualBankMarkers);
}

std::uint64_t estimated_flash_ms(const mva::Mva& m, const std::vector<PlanEntry>& plan,
                                 std::optional<std::uint64_t> flashboot_len) {
  constexpr std::uint64_t kPerChunk = kReportsPerChunk * kReportPauseMs;
  std::uint64_t ms = kBeforeFinishMs;
  if (flashboot_len) {
    ms += kFlashBootEraseMs + chunk_count(*flashboot_len) * kPerChunk;
    if (needs_dual_bank_wait(m)) ms += kDualBankWaitMs;
  }
  for (const PlanEntry& e : plan) ms += e.erase_wait_ms + e.n_chunks * kPerChunk;
  return ms;
}

}  // namespace proto
