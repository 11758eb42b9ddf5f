// tonvale-cli inspect FILE [--check]: what a flash of FILE would do, at a glance.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "common/text.hpp"
#include "lib_desktop/explain.hpp"
#include "lib_desktop/json_mva.hpp"
#include "lib_desktop/mva_info.hpp"
#include "proto/expect.hpp"

namespace cli {
namespace {

std::string yes_no(bool v) {
  return v ? "yes" : "no";
}

// The report is built line by line, one section at a time.
class Lines {
 public:
  // Each call ends its own line, so callers pass text without a newline, and an empty string gives
  // the blank line between sections.
  void operator()(const std::string& s) {
    out_ += s;
    out_ += '\n';
  }
  // Moves the text out rather than copying it, so it comes last: render calls it once, after every
  // section has been written.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Writes the file's identity, then one table row per block, then how the last block sits against
// the CRC trailer. Nothing here stops on a bad CRC: the mismatch is one line of the report, and
// refusing is left to check.
void file_and_blocks(Lines& line, const std::string& path, const mva::Mva& m) {
  line(fmt::format("File      {} ({} bytes)", tv::printable(path), m.total_size));
  line(fmt::format("Chip      {} (0x{:04X})", m.chip_name, m.chip_key));
  if (m.crc_ok)
    line(fmt::format("CRC       OK 0x{:04X}", m.crc_computed));
  else
    line(fmt::format("CRC       MISMATCH: computed 0x{:04X}, stored 0x{:04X} (a flash will refuse this file)",
                     m.crc_computed, m.crc_stored));

  line("");
  line(fmt::format("Blocks ({})", m.blocks.size()));
  // The widths here are repeated in the row format below, so a change to one needs the same change
  // in the other. The id column is 4 wide for "0x" and two digits, the flash address 10 wide for
  // "0x" and eight.
  line(fmt::format("  {:>2}  {:<4} {:<15} {:>10} {:>10}  {:<10}  {:>10}", "#", "id", "name", "offset", "length",
                   "flash addr", "payload"));
  for (std::size_t i = 0; i < m.blocks.size(); ++i) {
    const mva::Block& b = m.blocks[i];
    // A block without a flash address shows "-", so that whatever flash_addr holds is not read as
    // a real location.
    std::string addr = b.has_flash_addr ? fmt::format("0x{:08X}", b.flash_addr) : "-";
    line(fmt::format("  {:>2}  0x{:02X} {:<15} {:>#10x} {:>10}  {:<10}  {:>10}", i, b.id, b.name, b.file_offset,
                     b.len_in_file, addr, b.payload_len));
  }
  // The count is signed. 16 prints as 16 free bytes, -4 as a last block running 4 bytes into the
  // trailer, and 0, an exact fit, prints nothing.
  if (m.bytes_after_last_block > 0)
    line(fmt::format("  {} free bytes after the last block", m.bytes_after_last_block));
  else if (m.bytes_after_last_block < 0)
    line(fmt::format("  the last block runs {} bytes into the CRC trailer", -m.bytes_after_last_block));
}

// Compares each region with the furthest end reached before it, so gaps and overlaps come out
// right only when the list is in ascending order of start address. With 0x1000 bytes at 0x3000 the
// end is 0x4000: a next start of 0x5000 reports a gap of 4096 bytes, one of 0x3800 an overlap of
// 2048.
void flash_map(Lines& line, const mva::Mva& m) {
  line("Flash map");
  std::uint64_t prev_end = 0;
  // Nothing precedes the first region, so it is not compared. Without this flag a map starting at
  // 0x1000 would open with a gap of 4096 bytes counted from address 0.
  bool first = true;
  for (const mva::FlashRegion& r : m.flash_map) {
    const std::uint64_t end = std::uint64_t{r.flash_start} + r.size;  // unwrapped, to spot overlaps
    if (!first && r.flash_start > prev_end)
      line(fmt::format("  {:<23}   gap of {} bytes", "", r.flash_start - prev_end));
    std::string note;
    if (!first && r.flash_start < prev_end)
      note = fmt::format("  OVERLAPS previous by {} bytes", prev_end - r.flash_start);
    // A region may end exactly at 4 GiB; only one going beyond is marked. 0x2000 bytes at
    // 0xFFFFF000 end at 0x100001000 and get the note, which can stand beside an overlap note.
    if (end > 0x100000000ULL) note += "  WRAPS past 4 GiB";
    line(fmt::format("  0x{:08X}-0x{:08X}  {:<9} {:>10} bytes{}", r.flash_start, r.flash_end, r.name, r.size, note));
    // Keeps the larger end, so a small region lying inside a bigger one does not pull the mark
    // back and make the next region show a false gap.
    prev_end = first ? end : std::max(prev_end, end);
    first = false;
  }
}

void code_metadata(Lines& line, const mva::Mva& m) {
  // Returning here skips the flash map too, since the map is printed as the tail of this section.
  if (!m.code_meta) {
    line("Code metadata     none (no Code block with a payload of 256 bytes or more)");
    return;
  }
  const mva::CodeMeta& c = *m.code_meta;
  line("Code metadata");
  line(fmt::format("  flashboot_size     0x{:06X} ({} bytes), size checksum {}", c.flashboot_size, c.flashboot_size,
                   c.flashboot_size_checksum_ok ? "ok" : "BAD"));
  line(fmt::format("  code               {} bytes at 0x{:08X}", c.code_size, c.code_flash_addr));
  line(fmt::format("  crc all/fast       0x{:06X} / 0x{:06X}", c.all_code_crc, c.fast_code_crc));
  line(fmt::format("  const addr in code 0x{:08X} ({})", c.const_addr_in_code,
                   c.const_addr_ok ? "matches the Const block" : "does NOT match a Const block"));
  line(fmt::format("  config addr        0x{:08X}", c.config_addr_in_code));
  line(fmt::format("  encrypted          {} (flag 0x{:02X})", yes_no(c.encrypted), c.encrypt_flag));
  line(fmt::format("  header magics      first {}, second {}", c.hdr_magic_ok ? "ok" : "MISSING",
                   c.hdr2_magic_ok ? "ok" : "MISSING"));
  line(fmt::format("  dual-bank marker   {}",
                   c.dual_bank_marker ? fmt::format("0x{:02X}", *c.dual_bank_marker) : std::string("none")));
  line("");
  flash_map(line, m);
}

// Prints the warnings and the planned writes. The warnings come from the same inspection_warnings
// call that check uses, so what is listed here is what makes --check refuse the file.
void body_and_plan(Lines& line, const app_lib::MvaInfo& info) {
  line(fmt::format("BASIC body        {}", info.basic_hex));
  const std::vector<std::string> warnings = app_lib::inspection_warnings(info);
  if (warnings.empty()) {
    line("Warnings          none");
  } else {
    line("Warnings");
    for (const std::string& w : warnings) {
      const std::string english = app_lib::warning_text(w);
      // When warning_text hands back the same text, the warning is printed once; otherwise the
      // line holds the original, a dash and the English.
      line("  ! " + (english == w ? w : fmt::format("{} — {}", w, english)));
    }
  }

  line("");
  line("Write plan");
  if (info.plan.empty()) line("  nothing: no Code, Const or Config block");
  for (const proto::PlanEntry& e : info.plan)
    line(fmt::format("  {:<7} at 0x{:08X} {:>10} bytes {:>6} chunks  erase wait {} ms", e.label, e.flash_addr, e.len,
                     e.n_chunks, e.erase_wait_ms));
}

// Prints the mini-MVA, or the reason there is none, and then the time estimate. The chunk count is
// taken over total_len, so the header and CRC bytes are counted with the raw ones.
void flashboot_and_estimate(Lines& line, const app_lib::MvaInfo& info) {
  if (info.mini) {
    const proto::MiniMvaInfo& mi = *info.mini;
    line(fmt::format("FlashBoot         mini-MVA {} bytes ({} raw + {} hdr + 4 CRC), CRC 0x{:04X}, {} chunks",
                     mi.total_len, mi.raw_len, mi.hdr_len, mi.crc, proto::chunk_count(mi.total_len)));
    line(fmt::format("  head {}", mi.head_hex));
    line(fmt::format("  tail {}", mi.tail_hex));
  } else {
    line(fmt::format("FlashBoot         no mini-MVA: {}", info.mini_err.value_or("")));
  }

  // The planned regions always, FlashBoot only when it is written (the page shows the same).
  const proto::PlanOutline plan = app_lib::outline(info);
  const proto::FlashEstimate t = proto::estimate_flash(plan);
  const auto ms = [](std::uint64_t v) { return human_duration(std::chrono::milliseconds(v)); };
  line("");
  line(fmt::format("Expected flash    about {} for the planned regions ({} of it fixed waits)", ms(t.total_ms),
                   ms(t.fixed_ms)));
  // flashboot_ms is optional: without a value the line is left out, so that no zero-length
  // addition is shown.
  if (t.flashboot_ms)
    line(fmt::format("                  FlashBoot adds {} when it is written{}", ms(*t.flashboot_ms),
                     plan.dual_bank_wait ? " (includes the 4 s dual-bank pause)" : ""));
}

std::string render(const std::string& path, const app_lib::MvaInfo& info) {
  Lines line;
  file_and_blocks(line, path, info.mva);
  line("");
  code_metadata(line, info.mva);
  line("");
  body_and_plan(line, info);
  flashboot_and_estimate(line, info);
  return line.take();
}

// With --check: what makes a file unfit to flash, as the flash job would say it.
std::optional<tv::Error> check(const app_lib::MvaInfo& info) {
  TV_TRY(proto::check_crc(info.mva));
  if (const auto warnings = app_lib::inspection_warnings(info); !warnings.empty()) {
    std::string text;
    // Joins the warnings in their raw form, without the English that the report adds: "a" and "b"
    // become "a; b".
    for (const auto& w : warnings) text += (text.empty() ? "" : "; ") + w;
    return tv::err(tv::ErrorKind::FileRefused, text);
  }
  return std::nullopt;
}

}  // namespace

void add_inspect(CLI::App& app, CliContext& ctx) {
  struct Opts {
    std::string path;
    bool check = false;
  };
  // The callback runs during parsing, after this function has returned. It holds the options
  // through a shared pointer, while ctx is held by reference and must outlive the app.
  auto opts = std::make_shared<Opts>();
  CLI::App* sub = app.add_subcommand("inspect", "Show what a firmware file holds and what a flash would write");
  sub->add_option("FILE", opts->path, "MVA firmware file")->required();
  sub->add_flag("--check", opts->check, "Exit 4 when the CRC does not match or the file draws a warning");
  sub->callback([opts, &ctx] {
    auto info = app_lib::inspect_mva(opts->path);
    if (!info) return fail(ctx, info.err());
    // The verdict is kept instead of failing at once, so the report still goes out in both output
    // modes. Without --check a bad CRC or a warning shows in the report but is not turned into a
    // failure here.
    const std::optional<tv::Error> problem = opts->check ? check(*info) : std::nullopt;
    if (ctx.json) {
      const json body = app_lib::encode(*info);
      if (problem) {
        // The report goes with the refusal, so a script sees why.
        fail(ctx, *problem, body);
        return;
      }
      json doc = ok_doc();
      // The report's fields are merged into the top level beside those of ok_doc, not nested; a
      // field of the same name would replace the one already there.
      for (const auto& [k, v] : body.items()) doc[k] = v;
      print_doc(doc);
      return;
    }
    const std::string text = render(opts->path, *info);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed before fail runs, so the whole report is out ahead of the refusal.
    std::fflush(stdout);
    if (problem) fail(ctx, *problem);
  });
}

}  // namespace cli
