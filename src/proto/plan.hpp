#pragma once
// What a flash of a file would write, shown before anything is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mva/mva.hpp"

namespace proto {

struct PlanEntry {
  std::string label;  // "Code", "Const" or "Config"
  std::uint64_t len = 0;
  std::uint64_t n_chunks = 0;
  std::uint64_t erase_wait_ms = 0;
  std::uint32_t flash_addr = 0;

  bool operator==(const PlanEntry&) const = default;
};

// One entry per first Code, Const and Config block that exists, in that order.
std::vector<PlanEntry> build_plan(const mva::Mva& m);

// Fixed pauses of a flash job, in milliseconds.
inline constexpr std::uint64_t kFlashBootEraseMs = 200;
inline constexpr std::uint64_t kDualBankWaitMs = 4000;
inline constexpr std::uint64_t kBeforeFinishMs = 100;
inline constexpr std::uint64_t kReportPauseMs = 5;
inline constexpr std::uint64_t kReportsPerChunk = 16;

// True when the chip needs the dual-bank pause after FlashBoot (marker 0x46 or 0xFF).
bool needs_dual_bank_wait(const mva::Mva& m);

// Lower bound of a flash that writes every planned region, plus FlashBoot when
// flashboot_len is given: erase waits, 80 ms of report pacing per chunk and the
// fixed pauses. USB transfer time is not included.
std::uint64_t estimated_flash_ms(const mva::Mva& m, const std::vector<PlanEntry>& plan,
                                 std::optional<std::uint64_t> flashboot_len);

}  // namespace proto
