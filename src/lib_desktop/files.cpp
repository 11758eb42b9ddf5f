/*
 * Applies the firmware size cap to tv::read_regular and rewords its error to name the path.
 */
#include "lib_desktop/files.hpp"

#include "common/input_file.hpp"
#include "common/messages.hpp"

namespace app_lib {

tv::Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  auto data = tv::read_regular(path, kMaxFirmwareBytes);
  if (!data) return tv::err(tv::ErrorKind::FileRefused, tv::msg::file_unreadable(path, data.error()));
  return data;
}

}  // namespace app_lib
