#pragma once
// The production record of one unit: one JSON object, written as one line of
// the station's production log and of the CLI's --record file, so both files
// have one format. Every key is always present, null when unknown.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "lib_desktop/fleet.hpp"
#include "lib_desktop/json_encode.hpp"
#include "mva/mva.hpp"
#include "proto/flash.hpp"

namespace app_lib {

// What every record of a run shares: where and by whom, and the file.
struct RecordContext {
  std::string station;       // host name
  std::string tool_version;  // the writing program's version
  std::optional<std::string> operator_name;
  std::optional<std::string> work_order;
  std::string file;  // base name
  std::optional<std::uint64_t> size;
  std::optional<std::uint16_t> crc;  // computed over the file
  std::optional<std::string> sha256;
  std::optional<std::string> version;  // the Version block's payload in hex
  std::optional<std::string> chip;
  proto::FlashOptions options;
  // The plain-words explanation and next step for an error, when known
  // (record_context sets the explanation table's).
  std::function<std::optional<std::string>(const tv::Error&)> hint;
  // The wall clock the "time" key reads (tests pin it).
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// The file's part of the context, from its path and bytes (of which `model`
// is the parse); station, tool and people are left for the caller.
RecordContext record_context(const std::string& path, std::span<const std::uint8_t> bytes, const mva::Mva& model,
                             const proto::FlashOptions& options);

// This machine's host name ("" when it cannot be read).
std::string host_name();

// "2026-12-14T20:31:18Z"
std::string iso_utc(std::chrono::system_clock::time_point t);

// Why a finished job is not a success: the regions the chip asked for that
// were not written ("the chip asked for regions that were not written: Code").
std::string skipped_text(const proto::FlashReport& r);

// The job answered a report and wrote every region the chip asked for (a dry
// run that went well counts: it passed its rehearsal).
bool unit_passed(const UnitOutcome& o);

// "passed", "failed", "cancelled" or "rehearsed" (a dry run that went well).
const char* record_outcome(const UnitOutcome& o, bool dry_run);

// {"time", "station", "tool_version", "operator", "work_order", "port",
//  "serial_before", "serial_after", "file", "size", "crc", "sha256", "version",
//  "chip", "options": {"dry_run", "allow_flashboot", "ignore_flags"},
//  "duration_ms", "outcome", "kind", "error", "hint", "ended"}. "kind" is the
// error kind's name ("skipped" for regions left unwritten), "ended" the mode
// the unit ended in.
json unit_record(const UnitOutcome& o, const RecordContext& c);

}  // namespace app_lib
