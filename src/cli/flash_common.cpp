// The parts of tonvale-cli flash that one unit and a fleet share.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "cli/flash.hpp"
#include "cli/output.hpp"
#include "cli/output_files.hpp"
#include "common/sha256.hpp"
#include "lib_desktop/file_check.hpp"
#include "lib_desktop/files.hpp"
#include "lib_desktop/json_flash.hpp"
#include "proto/expect.hpp"

namespace cli {
namespace {

// A decimal, or hexadecimal after 0x; nothing else.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  int base = 10;
  // The length test keeps a bare "0x" in base 10, where parsing stops at the x and the text is
  // refused. "0x1F" loses its prefix and gives 31.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character that is not a digit, so the end has to be compared
  // too: "12k" would otherwise pass as 12. A value beyond 64 bits sets ec, and a minus sign is
  // refused because v is unsigned.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// --expect-size, --expect-crc, --expect-chip and --expect-sha256, any of them.
tv::Result<proto::Expect> expected_file(const FlashArgs& args) {
  // Fields left unset mean that nothing was asked about them. The first malformed option ends the
  // function, so only one is reported at a time.
  proto::Expect expect;
  if (!args.expect_size.empty()) {
    expect.size = parse_number(args.expect_size);
    if (!expect.size) return tv::err(tv::ErrorKind::Invalid, "--expect-size: not a number: " + args.expect_size);
  }
  if (!args.expect_crc.empty()) {
    auto crc = parse_number(args.expect_crc);
    // Checked before the cast, which would silently drop the high bits: 0x12345 would become
    // 0x2345 and be compared as if the user had typed that.
    if (!crc || *crc > 0xFFFF)
      return tv::err(tv::ErrorKind::Invalid, "--expect-crc: not a 16-bit number: " + args.expect_crc);
    expect.crc = static_cast<std::uint16_t>(*crc);
  }
  if (!args.expect_chip.empty()) expect.chip = args.expect_chip;
  if (!args.expect_sha256.empty()) {
    std::string hex;
    if (!tv::normalize_sha256(args.expect_sha256, hex))
      return tv::err(tv::ErrorKind::Invalid, "--expect-sha256: not 64 hexadecimal digits: " + args.expect_sha256);
    expect.sha256 = std::move(hex);
  }
  return expect;
}

// A value that was not found is written as null rather than left out, so a reader of the document
// can rely on all four keys.
app_lib::json file_doc(const std::string& path, const proto::FoundFile& found) {
  app_lib::json f;
  f["path"] = path;
  f["size"] = found.size ? app_lib::json(*found.size) : app_lib::json(nullptr);
  f["crc"] = found.crc ? app_lib::json(*found.crc) : app_lib::json(nullptr);
  f["version"] = found.version ? app_lib::json(*found.version) : app_lib::json(nullptr);
  return f;
}

}  // namespace

// Success with a null pointer means that no record was asked for; callers must tell it apart from
// an error, which means the file could not be opened.
tv::Result<std::shared_ptr<tv::OutputFile>> open_record_if_asked(CliContext& ctx, const FlashArgs& args) {
  if (args.record.empty()) return std::shared_ptr<tv::OutputFile>();
  return open_output(ctx, "record file", args.record, tv::OutputMode::Append);
}

app_lib::RecordContext record_context_of(const FlashArgs& args, std::span<const std::uint8_t> bytes,
                                         const app_lib::MvaInfo& info) {
  app_lib::RecordContext c = app_lib::record_context(args.file, bytes, info.mva, flash_options(args));
  c.station = app_lib::host_name();
  c.tool_version = TONVALE_VERSION;
  return c;
}

const char* yes_no(bool b) {
  return b ? "yes" : "no";
}

proto::FlashOptions flash_options(const FlashArgs& args) {
  // Filled by position, so the order here must match the order of the fields in
  // proto::FlashOptions. All three are bools, and a swap would compile unnoticed.
  return proto::FlashOptions{args.dry_run, args.allow_flashboot, args.ignore_flags};
}

std::optional<JudgedFile> judge_file_or_fail(CliContext& ctx, const FlashArgs& args, app_lib::json& extra) {
  const auto expect = expected_file(args);
  if (!expect) {
    fail_usage(ctx, expect.error());
    return std::nullopt;
  }
  // Before the file is read and before any output is opened for writing.
  if (auto clear = check_outputs(ctx, {{"the firmware file", args.file}}, {{"--record", args.record}}); !clear) {
    fail(ctx, clear.err(), extra);
    return std::nullopt;
  }
  // Filled by check_file through a reference, so what it learned about the file is still at hand
  // when the check itself fails.
  proto::FoundFile found;
  auto checked = app_lib::check_file(args.file, *expect, found);
  // What was on disk, beside the refusal: the file's size, CRC and version, or why it does not parse.
  if (found.crc) extra["file"] = file_doc(args.file, found);
  if (!checked) {
    fail(ctx, checked.err(), extra, kFlashFailed, {{"found", app_lib::encode(found)}});
    return std::nullopt;
  }
  // Runs on the bytes already read rather than on the path, so the description and the data handed
  // back come from the same read.
  auto info = app_lib::inspect_bytes(checked->bytes);
  if (!info) {
    fail(ctx, info.err(), extra, kFlashFailed);
    return std::nullopt;
  }
  return JudgedFile{std::move(checked->bytes), std::move(*info)};
}

std::string flags_text(const proto::Flags& f) {
  // The raw word is padded to eight digits: 0x5500 prints as 0x00005500.
  return fmt::format("Code={} Const={} Config={} FlashBoot={} (raw 0x{:08X})", yes_no(f.code), yes_no(f.konst),
                     yes_no(f.config), yes_no(f.flashboot), f.raw);
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  // The separator goes in only once out holds text, so {"Code", "Const"} with ", " gives "Code,
  // Const". An empty first part would leave no separator behind it.
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::vector<std::string> regions_written(const proto::FlashReport& r) {
  std::vector<std::string> out;
  if (r.wrote_flashboot) out.emplace_back("FlashBoot");
  if (r.wrote_code) out.emplace_back("Code");
  if (r.wrote_const) out.emplace_back("Const");
  if (r.wrote_config) out.emplace_back("Config");
  return out;
}

void put_regions(app_lib::json& doc, const proto::FlashReport& r, bool dry_run) {
  // All four regions are listed, the untouched ones as false. On a dry run only the outer key
  // changes.
  app_lib::json regions;
  regions["flashboot"] = r.wrote_flashboot;
  regions["code"] = r.wrote_code;
  regions["const"] = r.wrote_const;
  regions["config"] = r.wrote_config;
  doc[dry_run ? "would_write" : "written"] = regions;
}

}  // namespace cli
