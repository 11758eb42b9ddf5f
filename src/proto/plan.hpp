#pragma once
// What a flash of a file writes, resolved once from the file: the inspection
// shows this plan and the flash job runs it. The job's decisions and the
// predictions shown before and during a flash (which regions, how long) are
// made here once; the page keeps a copy that tests/fixtures/plans.json pins.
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

// Pure; `file` is the bytes `m` was parsed from (so every block lies inside it,
// and a region is writable exactly when it is not empty).
FlashPlan plan_flash(const mva::Mva& m, std::span<const std::uint8_t> file);

// The entries of the regions the file has, in write order.
std::vector<PlanEntry> plan_entries(const FlashPlan& plan);

// The inspection's entries, which do not depend on the file's bytes.
std::vector<PlanEntry> build_plan(const mva::Mva& m);

// True when the chip needs the dual-bank pause after FlashBoot (marker 0x46 or 0xFF).
bool needs_dual_bank_wait(const mva::Mva& m);

// The caller's switches of a flash job; all off by default.
struct FlashOptions {
  bool dry_run = false;  // also forces every region step
  bool allow_flashboot = false;
  bool ignore_flags = false;
  bool operator==(const FlashOptions&) const = default;
};

// What the job does with one region step, given the chip's flags.
enum class StepDecision {
  Write,
  NotDue,      // neither the chip's flag nor the options ask for it
  NoData,      // due, but the file has nothing to write there
  NotAllowed,  // FlashBoot due while allow_flashboot is off
};

// A dry run or ignore_flags takes every step whatever the chip says.
bool forced(const FlashOptions& o);
// The chip wants nothing and nothing forces a step: the job ends before any region.
bool nothing_wanted(const FlashOptions& o, const Flags& f);
// FlashBoot is written when due and allowed (its mini-MVA failing ends the job).
StepDecision decide_flashboot(const FlashOptions& o, const Flags& f);
// Code, Const and Config are written when due and the file has data for them.
StepDecision decide_region(const FlashOptions& o, bool flag, bool has_data);

// What the predictions read of a plan. The inspection hands the page the same
// facts (its plan entries, the mini-MVA's length, the dual-bank marker).
struct PlanOutline {
  std::vector<PlanEntry> regions;              // Code, Const, Config the file has, in write order
  std::optional<std::uint64_t> flashboot_len;  // absent when no mini-MVA can be built
  bool dual_bank_wait = false;
};
PlanOutline outline(const FlashPlan& plan);

struct ExpectedRegion {
  std::string label;
  std::uint64_t len = 0;
  bool operator==(const ExpectedRegion&) const = default;
};

// Regions a flash will write, in job order, decided as the job decides. Before
// the chip has answered (no flags) every region with data counts and FlashBoot
// only when forced. The chip is asked again before Const and Config, so this is
// a best guess that the progress events correct.
std::vector<ExpectedRegion> expected_regions(const PlanOutline& plan, const FlashOptions& options,
                                             const std::optional<Flags>& flags);

// Our estimate of the USB time of one chunk (16 reports and one acknowledgement).
inline constexpr std::uint64_t kChunkTransferMs = 20;

struct FlashEstimate {
  std::uint64_t fixed_ms = 0;                 // waits the job always observes for the plan's regions
  std::uint64_t total_ms = 0;                 // fixed_ms plus our estimate of the USB traffic
  std::optional<std::uint64_t> flashboot_ms;  // added when FlashBoot is written too
  bool operator==(const FlashEstimate&) const = default;
};

// How long a flash of every planned region takes: erase waits, 80 ms of report
// pacing per chunk and the pause before finish, plus kChunkTransferMs per chunk.
FlashEstimate estimate_flash(const PlanOutline& plan);

}  // namespace proto
