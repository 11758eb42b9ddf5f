#include "lib_desktop/mva_info.hpp"

#include <fmt/format.h>

#include "lib_desktop/files.hpp"
#include "proto/hex.hpp"

namespace app_lib {

tv::Result<MvaInfo> inspect_bytes(std::span<const std::uint8_t> file) {
  auto parsed = mva::parse(file);
  if (!parsed) return parsed.err();
  MvaInfo info;
  info.mva = std::move(*parsed);
  info.basic = proto::build_basic_body(info.mva);
  info.basic_hex = proto::hex(info.basic.bytes);
  info.plan = proto::build_plan(info.mva);
  auto mini = proto::build_mini_mva(info.mva, file);
  if (mini)
    info.mini = proto::summarize(*mini);
  else
    info.mini_err = mini.error();
  return info;
}

tv::Status check_path(std::string_view path) {
  const auto nul = path.find('\0');
  if (nul == std::string_view::npos) return {};
  return tv::err(tv::ErrorKind::FileRefused, fmt::format("Đường dẫn không hợp lệ: có ký tự NUL ở byte {}", nul));
}

tv::Result<MvaInfo> inspect_mva(const std::string& path) {
  if (auto st = check_path(path); !st) return st.err();
  auto data = read_file(path);
  if (!data) return data.err();
  return inspect_bytes(*data);
}

}  // namespace app_lib
