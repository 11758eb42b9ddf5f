#include "proto/flash.hpp"

#include <fmt/format.h>

#include <optional>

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

namespace {

constexpr const char* kDryRun = "dry run";

// Lends the session a step feed for one job when it has none of its own.
class FeedScope {
 public:
  explicit FeedScope(Session& s) : session_(s), own_(s.app()), lent_(s.steps() == nullptr) {
    if (lent_) session_.set_steps(&own_);
  }
  ~FeedScope() {
    if (lent_) session_.set_steps(nullptr);
  }
  FeedScope(const FeedScope&) = delete;
  FeedScope& operator=(const FeedScope&) = delete;
  StepFeed& feed() { return *session_.steps(); }

 private:
  Session& session_;
  StepFeed own_;
  bool lent_;
};

std::optional<std::string> region_detail(const Session& s) {
  if (s.dry_run()) return kDryRun;
  return std::nullopt;
}

tv::Result<FlashReport> run_job(Session& s, StepFeed& steps, usb::Link& link, const mva::Mva& m,
                                std::span<const std::uint8_t> file, const FlashOptions& opt) {
  if (auto st = check_crc(m); !st) {
    steps.enter(Step::Check);
    return st.err();
  }
  steps.start(Step::Answer);
  const BasicBody body = build_basic_body(m);
  for (const auto& w : body.warnings) s.warn(w);
  s.info(fmt::format("thân BASIC 56 byte: {}", Session::hex(body.bytes)));

  auto first = s.basic_cmd(link, body, "BASIC_CMD");
  if (!first) return first.err();
  if (s.app()) s.app()->on_flags(*first);
  steps.done(region_detail(s));

  FlashReport report;
  report.flags = *first;
  report.basic = body;
  const bool forced = opt.dry_run || opt.ignore_flags;
  if (first->raw == 0 && !forced) {
    s.warn("Device says nothing needs upgrade (all flags 0)");
    report.skipped.push_back("tất cả (4 cờ đều 0)");
    // Nothing more is sent, not even the finish frame: the chip stays in its bootloader.
    for (Step st : {Step::FlashBoot, Step::Code, Step::Const, Step::Config, Step::Finish})
      steps.skip(st, report.skipped.back());
    return report;
  }

  // FlashBoot: the loader goes as its own sealed mini-MVA after "bootdat".
  if (forced || report.flags.flashboot) {
    if (!opt.allow_flashboot) {
      s.warn("cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua.");
      report.skipped.push_back("FlashBoot (allow_flashboot tắt)");
      if (report.flags.flashboot) report.skipped_wanted.push_back(report.skipped.back());
      steps.skip(Step::FlashBoot, report.skipped.back());
    } else {
      steps.start(Step::FlashBoot);
      auto mini = build_mini_mva(m, file);
      if (!mini) return mini.err();
      s.info(fmt::format("FlashBoot mini-MVA {} byte ({} raw + {} hdr + 4 CRC), CRC=0x{:04X}", mini->bytes.size(),
                         mini->raw_len, mini->hdr_len, mini->crc));
      if (auto st = s.send_cmd(link, CmdKind::Bootdat, build_bootdat_frame(body.bytes)); !st) return st.err();
      s.info(fmt::format("chờ xoá flash {} ms", kFlashBootEraseMs));
      steps.waiting("erase", kFlashBootEraseMs);
      s.clock().sleep_ms(static_cast<long long>(kFlashBootEraseMs));
      steps.wait_over();
      if (auto st = s.write_chunks(link, "FlashBoot", mini->bytes); !st) return st.err();
      report.wrote_flashboot = true;
      if (needs_dual_bank_wait(m)) {
        s.info(fmt::format("chờ cửa sổ dual-bank {} ms", kDualBankWaitMs));
        steps.waiting("dual-bank", kDualBankWaitMs);
        s.clock().sleep_ms(static_cast<long long>(kDualBankWaitMs));
        steps.wait_over();
      }
      auto again = s.basic_cmd(link, body, "Post-FlashBoot BASIC_CMD");
      if (!again) return again.err();
      report.flags = *again;
      steps.done(region_detail(s));
    }
  } else {
    steps.skip(Step::FlashBoot);
  }

  // Code: decided by the latest flags of the report.
  if (forced || report.flags.code) {
    const RegionSlice code = code_region(m, file);
    if (code.valid) {
      steps.start(Step::Code);
      if (auto st = s.select_region(link, CmdKind::Codedata, code.size, 0); !st) return st.err();
      if (auto st = s.write_chunks(link, "Code", code.data); !st) return st.err();
      report.wrote_code = true;
      steps.done(region_detail(s));
    } else {
      s.warn("không có vùng Code để nạp");
      report.skipped.push_back("Code (không có dữ liệu)");
      if (report.flags.code) report.skipped_wanted.push_back(report.skipped.back());
      steps.skip(Step::Code, report.skipped.back());
    }
  } else {
    report.skipped.push_back("Code (cờ tắt)");
    steps.skip(Step::Code, report.skipped.back());
  }

  // Const and Config are each decided by a fresh BASIC reply that the report does not keep.
  struct Later {
    Step step;
    const char* basic_label;
    const char* label;
    CmdKind kind;
    std::uint8_t block_kind;
    std::uint32_t address;
    bool Flags::*flag;
    bool* wrote;
  };
  const Later later[] = {
      {Step::Const, "Pre-Const BASIC_CMD", "Const", CmdKind::Constdat, mva::kConst, body.const_addr, &Flags::konst,
       &report.wrote_const},
      {Step::Config, "Config BASIC_CMD", "Config", CmdKind::Cnfgdat, mva::kConfig, body.config_addr, &Flags::config,
       &report.wrote_config},
  };
  for (const Later& step : later) {
    // The reply that decides the region belongs to it: a failure there is the region's.
    steps.enter(step.step);
    auto f = s.basic_cmd(link, body, step.basic_label);
    if (!f) return f.err();
    if (!(forced || (*f).*step.flag)) {
      report.skipped.push_back(fmt::format("{} (cờ tắt)", step.label));
      steps.skip(step.step, report.skipped.back());
      continue;
    }
    const RegionSlice region = payload_region(m, file, step.block_kind);
    if (!region.valid) {
      report.skipped.push_back(fmt::format("{} (không có dữ liệu)", step.label));
      if ((*f).*step.flag) report.skipped_wanted.push_back(report.skipped.back());
      steps.skip(step.step, report.skipped.back());
      continue;
    }
    steps.start(step.step);
    if (auto st = s.select_region(link, step.kind, region.size, step.address); !st) return st.err();
    if (auto st = s.write_chunks(link, step.label, region.data); !st) return st.err();
    *step.wrote = true;
    steps.done(region_detail(s));
  }

  // A dry run sends no finish frame to the chip, which stays in its bootloader.
  if (!s.dry_run()) steps.start(Step::Finish);
  s.clock().sleep_ms(static_cast<long long>(kBeforeFinishMs));
  // The chip may already be restarting, so a failed finish frame is not an error of the job.
  std::optional<std::string> ignored;
  if (auto st = s.send_cmd(link, CmdKind::Upinfo, build_finish_cmd(body.bytes)); !st) {
    ignored = fmt::format("Finish cmd ignored (chip rebooting): {}", st.error());
    s.info(*ignored);
  }
  s.info("Firmware upload complete - chip rebooting");
  if (s.dry_run()) {
    steps.skip(Step::Finish, kDryRun);
  } else {
    steps.done(ignored);
  }
  return report;
}

}  // namespace

tv::Result<FlashReport> flash(Session& s, usb::Link& link, const mva::Mva& m, std::span<const std::uint8_t> file,
                              const FlashOptions& opt) {
  FeedScope scope(s);
  auto r = run_job(s, scope.feed(), link, m, file, opt);
  if (!r) scope.feed().fail(r.error());
  return r;
}

}  // namespace proto
