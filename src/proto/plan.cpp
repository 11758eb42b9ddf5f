#include "proto/plan.hpp"

#include "proto/basic.hpp"

namespace proto {
namespace {

PlanEntry entry(std::string label, std::uint64_t len, std::uint32_t flash_addr) {
  return {std::move(label), len, chunk_count(len), erase_wait_ms(len), flash_addr};
}

}  // namespace

std::vector<PlanEntry> build_plan(const mva::Mva& m) {
  std::vector<PlanEntry> plan;
  if (const mva::Block* code = mva::first_block(m, mva::kCode)) {
    std::uint64_t len = code->payload_len < mva::kFlashBootArea ? 0 : code->payload_len - mva::kFlashBootArea;
    plan.push_back(entry("Code", len, code->flash_addr + mva::kFlashBootArea));
  }
  for (std::uint8_t id : {mva::kConst, mva::kConfig})
    if (const mva::Block* b = mva::first_block(m, id)) plan.push_back(entry(b->name, b->payload_len, b->flash_addr));
  return plan;
}

bool needs_dual_bank_wait(const mva::Mva& m) {
  if (!m.code_meta || !m.code_meta->dual_bank_marker) return false;
  std::uint8_t marker = *m.code_meta->dual_bank_marker;
  return marker == 0x46 || marker == 0xFF;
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
