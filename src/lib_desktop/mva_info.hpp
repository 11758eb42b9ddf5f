#pragma once
// Everything a technician wants to see about a firmware file before a flash;
// touches no device and writes nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "mva/mva.hpp"
#include "proto/basic.hpp"
#include "proto/mini_mva.hpp"
#include "proto/plan.hpp"

namespace app_lib {

struct MvaInfo {
  mva::Mva mva;
  proto::BasicBody basic;
  std::string basic_hex;
  std::vector<proto::PlanEntry> plan;
  std::optional<proto::MiniMvaInfo> mini;  // exactly one of mini and mini_err is set
  std::optional<std::string> mini_err;
};

// The plan's facts as the inspection reports them, for the predictions of
// proto/plan (the page reads the same facts from the report's JSON).
proto::PlanOutline outline(const MvaInfo& info);

// A path the page sent is refused when it holds a NUL character: the system
// would read it only up to the NUL, which names another file.
tv::Status check_path(std::string_view path);

tv::Result<MvaInfo> inspect_mva(const std::string& path);

// What makes the file unfit to flash without a second look: the BASIC body's
// warnings, then a chip code outside the chip table.
std::vector<std::string> inspection_warnings(const MvaInfo& info);

// The same report from bytes already in memory.
tv::Result<MvaInfo> inspect_bytes(std::span<const std::uint8_t> file);

}  // namespace app_lib
