/*
 * Builds the JSON record of one unit's outcome. record_context() gathers what depends on the
 * firmware file and options, and unit_record() joins it with a single UnitOutcome. The verdict
 * comes from unit_passed() and record_outcome(), so a report alone is not enough to pass.
 */
#include "lib_desktop/unit_record.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>

#include "common/sha256.hpp"
#include "lib_desktop/explain.hpp"
#include "lib_desktop/file_check.hpp"

namespace app_lib {

namespace {

json or_null_s(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

}  // namespace

RecordContext record_context(const std::string& path, std::span<const std::uint8_t> bytes, const mva::Mva& model,
                             const proto::FlashOptions& options) {
  RecordContext c;
  c.file = std::filesystem::path(path).filename().string();
  // Size, CRC and version come from what found_in() reports, while the SHA-256 covers all the
  // bytes passed in.
  const proto::FoundFile found = found_in(bytes, model);
  c.size = found.size;
  c.crc = found.crc;
  c.sha256 = tv::sha256_hex(bytes);
  c.version = found.version;
  c.chip = model.chip_name;
  c.options = options;
  // The lambda captures nothing, so the context can be copied or outlive this call without a
  // dangling reference. An error that explain() does not know gives no hint.
  c.hint = [](const tv::Error& e) -> std::optional<std::string> {
    const auto hint = explain(e.text);
    if (!hint) return std::nullopt;
    return hint->text + " " + hint->action;
  };
  return c;
}

std::string host_name() {
  std::array<char, 256> buf{};
  // One byte less than the zeroed buffer is offered, so even a cut-off name stays terminated. A
  // failure gives an empty string, and unit_record() writes an empty station as null.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

std::string iso_utc(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so month 0 prints as 01. Fractions of a second are
  // not shown.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string skipped_text(const proto::FlashReport& r) {
  std::string regions;
  for (const auto& w : r.skipped_wanted) regions += (regions.empty() ? "" : ", ") + w;
  return "the chip asked for regions that were not written: " + regions;
}

bool unit_passed(const UnitOutcome& o) {
  // The report is tested first because an outcome holding an error has no skipped list to read.
  return o.report && o.report->skipped_wanted.empty();
}

const char* record_outcome(const UnitOutcome& o, bool dry_run) {
  if (!o.report) return o.report.err().kind == tv::ErrorKind::Cancelled ? "cancelled" : "failed";
  // A job that left regions the chip asked for unwritten did not pass.
  if (!unit_passed(o)) return "failed";
  // Only the word differs for a dry run: one with skipped regions has already been returned as
  // "failed".
  return dry_run ? "rehearsed" : "passed";
}

json unit_record(const UnitOutcome& o, const RecordContext& c) {
  std::optional<tv::Error> error;
  if (!o.report) error = o.report.err();
  json r;
  r["time"] = iso_utc(c.wall());
  r["station"] = c.station.empty() ? json(nullptr) : json(c.station);
  r["tool_version"] = c.tool_version.empty() ? json(nullptr) : json(c.tool_version);
  r["operator"] = or_null_s(c.operator_name);
  r["work_order"] = or_null_s(c.work_order);
  r["port"] = o.key.port;
  // A unit found in its bootloader had no serial to show; the one after is read where it came back.
  r["serial_before"] = o.key.serial.empty() ? json(nullptr) : json(o.key.serial);
  r["serial_after"] = o.serial.empty() ? json(nullptr) : json(o.serial);
  r["file"] = c.file.empty() ? json(nullptr) : json(c.file);
  r["size"] = c.size ? json(*c.size) : json(nullptr);
  r["crc"] = c.crc ? json(*c.crc) : json(nullptr);
  r["sha256"] = or_null_s(c.sha256);
  r["version"] = or_null_s(c.version);
  r["chip"] = or_null_s(c.chip);
  r["options"] = {{"dry_run", c.options.dry_run},
                  {"allow_flashboot", c.options.allow_flashboot},
                  {"ignore_flags", c.options.ignore_flags}};
  // The cast drops any part of a millisecond: 1500.9 ms is recorded as 1500.
  r["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(o.elapsed).count();
  const char* outcome = record_outcome(o, c.options.dry_run);
  r["outcome"] = outcome;
  // Each branch sets kind, error and hint, so the keys are present whatever the outcome. Skipped
  // regions need their own branch because the job returned a report, leaving no tv::Error to copy
  // from.
  if (error) {
    r["kind"] = tv::kind_name(error->kind);
    r["error"] = error->text;
    // The hint function may be unset; calling an empty std::function would throw, so the hint is
    // then null.
    const auto hint = c.hint ? c.hint(*error) : std::nullopt;
    r["hint"] = or_null_s(hint);
  } else if (o.report && !o.report->skipped_wanted.empty()) {
    r["kind"] = "skipped";
    r["error"] = skipped_text(*o.report);
    r["hint"] = nullptr;
  } else {
    r["kind"] = nullptr;
    r["error"] = nullptr;
    r["hint"] = nullptr;
  }
  // Recorded apart from the outcome: a rehearsed unit can show "bootloader" here without having
  // failed.
  r["ended"] = mode_name(o.ended);
  return r;
}

}  // namespace app_lib
