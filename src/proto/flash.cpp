#include "proto/flash.hpp"

#include <fmt/format.h>

#include "proto/expect.hpp"
#include "proto/mini_mva.hpp"

namespace proto {

namespace {

constexpr std::uint64_t kFlashBootArea = 0x10000;

// [offset, offset + len) inside the file, without overflow.
bool in_file(std::uint64_t offset, std::uint64_t len, std::size_t file_len) {
  return offset <= file_len && len <= file_len - offset;
}

}  // namespace

RegionSlice code_region(const mva::Mva& m, std::span<const std::uint8_t> file) {
  const mva::Block* b = mva::first_block(m, mva::kCode);
  if (!b || b->payload_len <= kFlashBootArea || !in_file(b->payload_file_offset, b->payload_len, file.size()))
    return {};
  const std::uint64_t len = b->payload_len - kFlashBootArea;
  return RegionSlice{true, file.subspan(b->payload_file_offset + kFlashBootArea, len), static_cast<std::uint32_t>(len)};
}

RegionSlice payload_region(const mva::Mva& m, std::span<const std::uint8_t> file, std::uint8_t kind) {
  const mva::Block* b = mva::first_block(m, kind);
  if (!b || b->payload_len == 0 || !in_file(b->payload_file_offset, b->payload_len, file.size())) return {};
  return RegionSlice{true, file.subspan(b->payload_file_offset, b->payload_len),
                     static_cast<std::uint32_t>(b->payload_len)};
}

tv::Result<FlashReport> flash(Session& s, usb::Link& link, const mva::Mva& m, std::span<const std::uint8_t> file,
                              const FlashOptions& opt) {
  if (auto crc = check_crc(m); !crc) return crc.err();
  const BasicBody body = build_basic_body(m);
  for (const auto& w : body.warnings) s.warn(w);
  s.info(fmt::format("thân BASIC 56 byte: {}", Session::hex(body.bytes)));

  auto first = s.basic_cmd(link, body, "BASIC_CMD");
  if (!first) return first.err();
  if (s.app()) s.app()->on_flags(*first);

  FlashReport report;
  report.flags = *first;
  report.basic = body;
  const bool forced = opt.dry_run || opt.ignore_flags;
  if (first->raw == 0 && !forced) {
    s.warn("Device says nothing needs upgrade (all flags 0)");
    report.skipped.push_back("tất cả (4 cờ đều 0)");
    return report;
  }

  // FlashBoot: the loader goes as its own sealed mini-MVA after "bootdat".
  if (forced || report.flags.flashboot) {
    if (!opt.allow_flashboot) {
      s.warn("cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua.");
      report.skipped.push_back("FlashBoot (allow_flashboot tắt)");
      if (report.flags.flashboot) report.skipped_wanted.push_back(report.skipped.back());
    } else {
      auto mini = build_mini_mva(m, file);
      if (!mini) return mini.err();
      s.info(fmt::format("FlashBoot mini-MVA {} byte ({} raw + {} hdr + 4 CRC), CRC=0x{:04X}", mini->bytes.size(),
                         mini->raw_len, mini->hdr_len, mini->crc));
      if (auto st = s.send_cmd(link, CmdKind::Bootdat, build_bootdat_frame(body.bytes)); !st) return st.err();
      s.info(fmt::format("chờ xoá flash {} ms", kFlashBootEraseMs));
      s.clock().sleep_ms(static_cast<long long>(kFlashBootEraseMs));
      if (auto st = s.write_chunks(link, "FlashBoot", mini->bytes); !st) return st.err();
      report.wrote_flashboot = true;
      if (needs_dual_bank_wait(m)) {
        s.info(fmt::format("chờ cửa sổ dual-bank {} ms", kDualBankWaitMs));
        s.clock().sleep_ms(static_cast<long long>(kDualBankWaitMs));
      }
      auto again = s.basic_cmd(link, body, "Post-FlashBoot BASIC_CMD");
      if (!again) return again.err();
      report.flags = *again;
    }
  }

  // Code: decided by the latest flags of the report.
  if (forced || report.flags.code) {
    const RegionSlice code = code_region(m, file);
    if (code.valid) {
      if (auto st = s.select_region(link, CmdKind::Codedata, code.size, 0); !st) return st.err();
      if (auto st = s.write_chunks(link, "Code", code.data); !st) return st.err();
      report.wrote_code = true;
    } else {
      s.warn("không có vùng Code để nạp");
      report.skipped.push_back("Code (không có dữ liệu)");
      if (report.flags.code) report.skipped_wanted.push_back(report.skipped.back());
    }
  } else {
    report.skipped.push_back("Code (cờ tắt)");
  }

  // Const and Config are each decided by a fresh BASIC reply that the report does not keep.
  struct Later {
    const char* basic_label;
    const char* label;
    CmdKind kind;
    std::uint8_t block_kind;
    std::uint32_t address;
    bool Flags::*flag;
    bool* wrote;
  };
  const Later later[] = {
      {"Pre-Const BASIC_CMD", "Const", CmdKind::Constdat, mva::kConst, body.const_addr, &Flags::konst,
       &report.wrote_const},
      {"Config BASIC_CMD", "Config", CmdKind::Cnfgdat, mva::kConfig, body.config_addr, &Flags::config,
       &report.wrote_config},
  };
  for (const Later& step : later) {
    auto f = s.basic_cmd(link, body, step.basic_label);
    if (!f) return f.err();
    if (!(forced || (*f).*step.flag)) {
      report.skipped.push_back(fmt::format("{} (cờ tắt)", step.label));
      continue;
    }
    const RegionSlice region = payload_region(m, file, step.block_kind);
    if (!region.valid) {
      report.skipped.push_back(fmt::format("{} (không có dữ liệu)", step.label));
      if ((*f).*step.flag) report.skipped_wanted.push_back(report.skipped.back());
      continue;
    }
    if (auto st = s.select_region(link, step.kind, region.size, step.address); !st) return st.err();
    if (auto st = s.write_chunks(link, step.label, region.data); !st) return st.err();
    *step.wrote = true;
  }

  s.clock().sleep_ms(static_cast<long long>(kBeforeFinishMs));
  // The chip may already be restarting, so a failed finish frame is not an error of the job.
  if (auto st = s.send_cmd(link, CmdKind::Upinfo, build_finish_cmd(body.bytes)); !st) {
    s.info(fmt::format("Finish cmd ignored (chip rebooting): {}", st.error()));
  }
  s.info("Firmware upload complete - chip rebooting");
  return report;
}

}  // namespace proto
