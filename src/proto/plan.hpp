#pragma once
// What a flash of a file writes, resolved once from the file: the inspection
// shows this plan and the flash job runs it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mva/mva.hpp"
#include "proto/basic.hpp"
#include "proto/frames.hpp"
#include "proto/mini_mva.hpp"

namespace proto {

// Regions are written in chunks of 4096 bytes, each sent as 16 paced reports.
inline constexpr std::size_t kChunkSize = 4096;
inline constexpr std::uint64_t kReportsPerChunk = kChunkSize / kFrameLen;
inline constexpr std::uint64_t kReportPauseMs = 5;
// Regions up to this size erase at 3 ms per chunk, larger ones at 8 ms.
inline constexpr std::uint64_t kEraseSlowAbove = 0x1F3000;

// Fixed pauses of a flash job, in milliseconds.
inline constexpr std::uint64_t kFlashBootEraseMs = 200;
inline constexpr std::uint64_t kDualBankWaitMs = 4000;
inline constexpr std::uint64_t kBeforeFinishMs = 100;

// ceil(len / 4096).
std::uint64_t chunk_count(std::uint64_t len);

// Pause after a region select so the chip can erase it.
std::uint64_t erase_wait_ms(std::uint64_t size);

struct PlanEntry {
  std::string label;  // "Code", "Const" or "Config"
  std::uint64_t len = 0;
  std::uint64_t n_chunks = 0;
  std::uint64_t erase_wait_ms = 0;
  std::uint32_t flash_addr = 0;

  bool operator==(const PlanEntry&) const = default;
};

// One of the Code, Const and Config regions, from the first block of its kind.
struct RegionPlan {
  PlanEntry entry;  // as the inspection shows it
  CmdKind select = CmdKind::Codedata;
  std::uint32_t select_addr = 0;  // sent in the select frame (Code sends none)
  // The bytes to write, in place in the file; a region is writable only when it
  // is not empty and lies inside the file.
  bool writable = false;
  std::span<const std::uint8_t> data;
};

struct FlashPlan {
  BasicBody body;
  // The FlashBoot region: the mini-MVA, or the reason none can be built.
  tv::Result<MiniMva> flashboot;
  // The pause after FlashBoot for a dual-bank chip.
  bool dual_bank_wait = false;
  // Code, Const, Config in write order; absent when the file has no such block.
  std::array<std::optional<RegionPlan>, 3> regions;
};

// The region of the first block of `kind` (Code, Const or Config), absent
// without such a block: Code is its payload from the end of the FlashBoot area
// on, Const and Config their whole payload.
std::optional<RegionPlan> plan_region(const mva::Mva& m, std::span<const std::uint8_t> file, std::uint8_t kind);

// Pure; `file` is the bytes `m` was parsed from.
FlashPlan plan_flash(const mva::Mva& m, std::span<const std::uint8_t> file);

// The entries of the regions the file has, in write order.
std::vector<PlanEntry> plan_entries(const FlashPlan& plan);

// The inspection's entries, which do not depend on the file's bytes.
std::vector<PlanEntry> build_plan(const mva::Mva& m);

// True when the chip needs the dual-bank pause after FlashBoot (marker 0x46 or 0xFF).
bool needs_dual_bank_wait(const mva::Mva& m);

// Lower bound of a flash that writes every planned region, plus FlashBoot when
// flashboot_len is given: erase waits, 80 ms of report pacing per chunk and the
// fixed pauses. USB transfer time is not included.
std::uint64_t estimated_flash_ms(const mva::Mva& m, const std::vector<PlanEntry>& plan,
                                 std::optional<std::uint64_t> flashboot_len);

}  // namespace proto
