// The parts of tonvale-cli flash that one unit and a fleet share.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "cli/flash.hpp"
#include "cli/output.hpp"
#include "cli/output_files.hpp"
#include "lib_desktop/files.hpp"
#include "proto/expect.hpp"
#include "proto/hex.hpp"

namespace cli {
namespace {

// A decimal, or hexadecimal after 0x; nothing else.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// --expect-size, --expect-crc and --expect-chip, any of them.
tv::Result<proto::Expect> expected_file(const FlashArgs& args) {
  proto::Expect expect;
  if (!args.expect_size.empty()) {
    expect.size = parse_number(args.expect_size);
    if (!expect.size) return tv::err(tv::ErrorKind::Invalid, "--expect-size: not a number: " + args.expect_size);
  }
  if (!args.expect_crc.empty()) {
    auto crc = parse_number(args.expect_crc);
    if (!crc || *crc > 0xFFFF)
      return tv::err(tv::ErrorKind::Invalid, "--expect-crc: not a 16-bit number: " + args.expect_crc);
    expect.crc = static_cast<std::uint16_t>(*crc);
  }
  if (!args.expect_chip.empty()) expect.chip = args.expect_chip;
  return expect;
}

// The Version block's payload in hex form, if the file has one.
app_lib::json version_of(const mva::Mva& m, std::span<const std::uint8_t> file) {
  const mva::Block* v = mva::first_block(m, mva::kVersion);
  if (!v || v->payload_file_offset > file.size() || v->payload_len > file.size() - v->payload_file_offset)
    return nullptr;
  return proto::hex(file.subspan(v->payload_file_offset, v->payload_len));
}

app_lib::json file_doc(const std::string& path, const mva::Mva& m, std::span<const std::uint8_t> bytes) {
  app_lib::json f;
  f["path"] = path;
  f["size"] = m.total_size;
  f["crc"] = m.crc_computed;
  f["version"] = version_of(m, bytes);
  return f;
}

tv::Result<JudgedFile> judge_file(const std::string& path, const proto::Expect& expect, app_lib::json& extra) {
  TV_ASSIGN_OR_RETURN(auto bytes, app_lib::read_file(path));
  TV_ASSIGN_OR_RETURN(auto info, app_lib::inspect_bytes(bytes));
  extra["file"] = file_doc(path, info.mva, bytes);
  TV_TRY(proto::check_expected(info.mva, expect));
  TV_TRY(proto::check_crc(info.mva));
  return JudgedFile{std::move(bytes), std::move(info)};
}

}  // namespace

const char* yes_no(bool b) {
  return b ? "yes" : "no";
}

proto::FlashOptions flash_options(const FlashArgs& args) {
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
  auto judged = judge_file(args.file, *expect, extra);
  if (!judged) {
    fail(ctx, judged.err(), extra, kFlashFailed);
    return std::nullopt;
  }
  return std::move(*judged);
}

proto::Flags flags_of(const app_lib::json& p) {
  proto::Flags f;
  f.code = p.value("code", false);
  f.konst = p.value("konst", false);
  f.config = p.value("config", false);
  f.flashboot = p.value("flashboot", false);
  f.raw = p.value("raw", 0u);
  return f;
}

proto::ProgressEvent progress_of(const app_lib::json& p) {
  proto::ProgressEvent e;
  e.label = p.value("label", "");
  e.chunk_index = p.value("chunk_index", std::uint64_t{0});
  e.total_chunks = p.value("total_chunks", std::uint64_t{0});
  e.bytes_done = p.value("bytes_done", std::uint64_t{0});
  e.bytes_total = p.value("bytes_total", std::uint64_t{0});
  return e;
}

std::string flags_text(const proto::Flags& f) {
  return fmt::format("Code={} Const={} Config={} FlashBoot={} (raw 0x{:08X})", yes_no(f.code), yes_no(f.konst),
                     yes_no(f.config), yes_no(f.flashboot), f.raw);
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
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

std::string skipped_text(const proto::FlashReport& r) {
  return "the chip asked for regions that were not written: " + join(r.skipped_wanted, ", ");
}

void put_regions(app_lib::json& doc, const proto::FlashReport& r, bool dry_run) {
  app_lib::json regions;
  regions["flashboot"] = r.wrote_flashboot;
  regions["code"] = r.wrote_code;
  regions["const"] = r.wrote_const;
  regions["config"] = r.wrote_config;
  doc[dry_run ? "would_write" : "written"] = regions;
}

}  // namespace cli
