/*
 * Builds the inspection report of a firmware file by parsing it and computing the flash plan for
 * the same bytes. The path version checks the name, reads the file and hands over to the version
 * that works on memory.
 */
#include "lib_desktop/mva_info.hpp"

#include <fmt/format.h>

#include "common/messages.hpp"
#include "lib_desktop/files.hpp"
#include "proto/hex.hpp"

namespace app_lib {

tv::Result<MvaInfo> inspect_bytes(std::span<const std::uint8_t> file) {
  MvaInfo info;
  TV_ASSIGN_OR_RETURN(info.mva, mva::parse(file));
  // The plan a flash of this file would run, shown as it is.
  proto::FlashPlan plan = proto::plan_flash(info.mva, file);
  info.basic = std::move(plan.body);
  info.basic_hex = proto::hex(info.basic.bytes);
  info.plan = proto::plan_entries(plan);
  // A flashboot that cannot be had does not fail the inspection: its error text is kept and the
  // rest of the report still stands. Only a failed parse returns an error here.
  if (plan.flashboot)
    info.mini = proto::summarize(*plan.flashboot);
  else
    info.mini_err = plan.flashboot.error();
  return info;
}

proto::PlanOutline outline(const MvaInfo& info) {
  proto::PlanOutline o{info.plan, std::nullopt, proto::needs_dual_bank_wait(info.mva)};
  if (info.mini) o.flashboot_len = info.mini->total_len;
  return o;
}

std::vector<std::string> inspection_warnings(const MvaInfo& info) {
  std::vector<std::string> out = info.basic.warnings;
  if (info.mva.chip_name == "?") out.push_back(tv::msg::unknown_chip(info.mva.chip_key));
  return out;
}

tv::Status check_path(std::string_view path) {
  // The position reported counts from zero, so a NUL after "ab" is at byte 2.
  const auto nul = path.find('\0');
  if (nul == std::string_view::npos) return {};
  return tv::err(tv::ErrorKind::FileRefused, fmt::format("Đường dẫn không hợp lệ: có ký tự NUL ở byte {}", nul));
}

tv::Result<MvaInfo> inspect_mva(const std::string& path) {
  TV_TRY(check_path(path));
  TV_ASSIGN_OR_RETURN(const auto data, read_file(path));
  return inspect_bytes(data);
}

}  // namespace app_lib
