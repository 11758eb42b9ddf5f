#pragma once
// One reading of the controller's level meters.
#include <cstdint>
#include <iosfwd>
#include <span>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/state.hpp"

namespace app_lib {

struct MonitorData {
  float in_l = 0;
  float in_r = 0;
  float out_l = 0;
  float out_r = 0;
  float out_sub = 0;
  float out_cen = 0;
  float out_mon = 0;
  float comp_reduction = 0;
  bool peak = false;
};

inline constexpr std::uint8_t kMonitorRequest[] = {0xA5, 0x5A, 0xF8, 0x00, 0x16};
inline constexpr std::size_t kMonitorReadLen = 256;
inline constexpr std::size_t kMonitorMinLen = 37;

// A level word in dB, single precision; 0 gives -100.
float level_db(std::uint32_t word);
// The compressor word as gain reduction in dB. A non-zero word writes the
// "gate_state_raw = {c}" line to `diag` first.
float comp_reduction_db(std::int32_t word, std::ostream& diag);
// Decodes a monitor response; "Invalid monitor response" when short or foreign.
tv::Result<MonitorData> decode_monitor_response(std::span<const std::uint8_t> reply, std::ostream& diag);

// Sends the monitor request to an Sdk device, reads and decodes the answer:
// through `held` when it has the device open (the request and its answer
// under its lock), else on a link opened for the reading. `diag` defaults to
// the standard output.
tv::Result<MonitorData> get_monitor_data(Env& env, std::uint8_t bus, std::uint8_t address, std::ostream* diag = nullptr,
                                         UsbState* held = nullptr);

}  // namespace app_lib
