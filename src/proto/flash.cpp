#include "proto/flash.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/messages.hpp"
#include "proto/expect.hpp"
#include "proto/mini_mva.hpp"
#include "proto/plan.hpp"

namespace proto {

namespace {

constexpr const char* kDryRun = "dry run";

// Lends the session a step feed for one job when it has none of its own.
class FeedScope {
 public:
  explicit FeedScope(Session& s) : session_(s), own_(s.sink()), lent_(s.steps() == nullptr) {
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

// The chip's flag for a region, and what the job records about it.
struct RegionStep {
  Step step;
  const char* label;
  // The fresh BASIC reply that decides the region; null: the report's flags decide.
  const char* basic_label;
  // Logged when the region is due but has nothing to write; null: nothing is logged.
  const char* missing_warning;
  bool Flags::*flag;
  bool FlashReport::*wrote;
};

// In write order, matching FlashPlan::regions.
constexpr RegionStep kRegionSteps[] = {
    {Step::Code, "Code", nullptr, "không có vùng Code để nạp", &Flags::code, &FlashReport::wrote_code},
    {Step::Const, "Const", "Pre-Const BASIC_CMD", nullptr, &Flags::konst, &FlashReport::wrote_const},
    {Step::Config, "Config", "Config BASIC_CMD", nullptr, &Flags::config, &FlashReport::wrote_config},
};

tv::Status write_region(Session& s, usb::Link& link, const RegionPlan& r) {
  TV_TRY(s.select_region(link, r.select, static_cast<std::uint32_t>(r.entry.len), r.select_addr));
  return s.write_chunks(link, r.entry.label, r.data);
}

// FlashBoot goes as its own sealed mini-MVA after "bootdat".
tv::Status write_flashboot(Session& s, usb::Link& link, const FlashPlan& plan, FlashReport& report) {
  TV_TRY(plan.flashboot);
  const MiniMva& mini = *plan.flashboot;
  s.info(fmt::format("FlashBoot mini-MVA {} byte ({} raw + {} hdr + 4 CRC), CRC=0x{:04X}", mini.bytes.size(),
                     mini.raw_len, mini.hdr_len, mini.crc));
  TV_TRY(s.send_cmd(link, CmdKind::Bootdat, build_bootdat_frame(plan.body.bytes)));
  s.pause(fmt::format("chờ xoá flash {} ms", kFlashBootEraseMs), "erase", kFlashBootEraseMs);
  TV_TRY(s.write_chunks(link, "FlashBoot", mini.bytes));
  report.wrote_flashboot = true;
  if (plan.dual_bank_wait)
    s.pause(fmt::format("chờ cửa sổ dual-bank {} ms", kDualBankWaitMs), "dual-bank", kDualBankWaitMs);
  TV_ASSIGN_OR_RETURN(report.flags, s.basic_cmd(link, plan.body, "Post-FlashBoot BASIC_CMD"));
  return {};
}

tv::Result<FlashReport> run_job(Session& s, StepFeed& steps, usb::Link& link, const mva::Mva& m,
                                std::span<const std::uint8_t> file, const FlashOptions& opt) {
  if (auto st = check_crc(m); !st) {
    steps.enter(Step::Check);
    return st.err();
  }
  steps.start(Step::Answer);
  const FlashPlan plan = plan_flash(m, file);
  const BasicBody& body = plan.body;
  for (const auto& w : body.warnings) s.warn(w);
  s.info(tv::msg::basic_body_line(Session::hex(body.bytes)));

  TV_ASSIGN_OR_RETURN(const Flags first, s.basic_cmd(link, body, "BASIC_CMD"));
  if (s.sink()) s.sink()->on_flags(first);
  steps.done(region_detail(s));

  FlashReport report;
  report.flags = first;
  report.basic = body;
  if (nothing_wanted(opt, first)) {
    s.warn("Device says nothing needs upgrade (all flags 0)");
    report.skipped.emplace_back(tv::msg::kSkipAllFlagsZero);
    // Nothing more is sent, not even the finish frame: the chip stays in its bootloader.
    for (Step st : {Step::FlashBoot, Step::Code, Step::Const, Step::Config}) steps.skip(st, report.skipped.back());
    if (s.return_followed()) {
      steps.enter(Step::Finish);  // the caller fails it: the unit will not come back
    } else {
      steps.skip(Step::Finish, report.skipped.back());
    }
    return report;
  }

  switch (decide_flashboot(opt, report.flags)) {
    case StepDecision::NotAllowed:
      s.warn("cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua.");
      report.skipped.emplace_back(tv::msg::kSkipFlashBootNotAllowed);
      if (report.flags.flashboot) report.skipped_wanted.push_back(report.skipped.back());
      steps.skip(Step::FlashBoot, report.skipped.back());
      break;
    case StepDecision::Write:
      steps.start(Step::FlashBoot);
      TV_TRY(write_flashboot(s, link, plan, report));
      steps.done(region_detail(s));
      break;
    case StepDecision::NotDue:
    case StepDecision::NoData:
      steps.skip(Step::FlashBoot);
  }

  // Code is decided by the latest flags of the report; Const and Config each
  // by a fresh BASIC reply that the report does not keep.
  for (std::size_t i = 0; i < plan.regions.size(); ++i) {
    const RegionStep& step = kRegionSteps[i];
    const std::optional<RegionPlan>& region = plan.regions[i];
    Flags decide = report.flags;
    if (step.basic_label) {
      // The reply that decides the region belongs to it: a failure there is the region's.
      steps.enter(step.step);
      TV_ASSIGN_OR_RETURN(decide, s.basic_cmd(link, body, step.basic_label));
    }
    const bool wanted = decide.*step.flag;
    const StepDecision d = decide_region(opt, wanted, region && region->writable);
    if (d == StepDecision::NotDue) {
      report.skipped.push_back(tv::msg::skip_flag_off(step.label));
      steps.skip(step.step, report.skipped.back());
      continue;
    }
    if (d == StepDecision::NoData) {
      if (step.missing_warning) s.warn(step.missing_warning);
      report.skipped.push_back(tv::msg::skip_no_data(step.label));
      if (wanted) report.skipped_wanted.push_back(report.skipped.back());
      steps.skip(step.step, report.skipped.back());
      continue;
    }
    steps.start(step.step);
    TV_TRY(write_region(s, link, *region));
    report.*step.wrote = true;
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
    // A cancellation is seen before the frame goes out; a transfer error may
    // be the chip already restarting on it.
    report.finish_sent = !s.dry_run() && st.err().kind != tv::ErrorKind::Cancelled;
  } else {
    report.finish_sent = !s.dry_run();
  }
  s.info("Firmware upload complete - chip rebooting");
  if (s.dry_run()) {
    steps.skip(Step::Finish, kDryRun);
  } else if (!s.return_followed()) {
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
