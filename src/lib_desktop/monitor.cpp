/*
 * Takes one reading of the level meters: a fixed request goes out as an output report, the input
 * report that answers it is checked, and its words become decibels. Sending and decoding are
 * separate, so a reply already in memory can be decoded without a device.
 */
#include "lib_desktop/monitor.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iostream>

#include "common/bytes.hpp"
#include "common/messages.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "usb/usb.hpp"

namespace app_lib {

// Full scale is 8388607, which gives 0 dB; 4194304, about half of it, gives roughly -6.02. A
// larger word comes out positive, since nothing is clamped. Zero is caught first because its
// logarithm is minus infinity.
float level_db(std::uint32_t word) {
  if (word == 0) return -100.0f;
  return 20.0f * std::log10(static_cast<float>(word) / 8388607.0f);
}

float comp_reduction_db(std::int32_t word, std::ostream& diag) {
  // Zero returns before anything is written to `diag`.
  if (word == 0) return 100.0f;
  // Not `<< word`: a stream made under a grouping locale writes 1.073.741.824.
  diag << fmt::format("gate_state_raw = {}\n", word);
  diag.flush();
  // The logarithm needs a positive word, so a negative one counts as no reduction. 2147483647 also
  // gives 0 dB, and 1073741824 gives about 6.02.
  if (word < 0) return 0.0f;
  return static_cast<float>(-20.0 * std::log10(static_cast<double>(word) / 2147483647.0));
}

tv::Result<MonitorData> decode_monitor_response(std::span<const std::uint8_t> reply, std::ostream& diag) {
  // The length is tested first, so the three header bytes can be indexed. It also covers the
  // furthest read below, bytes 32 to 35.
  if (reply.size() < kMonitorMinLen || reply[0] != 0xA5 || reply[1] != 0x5A || reply[2] != 0xF8)
    return tv::err(tv::ErrorKind::Protocol, std::string(tv::msg::kInvalidMonitorResponse));
  std::uint32_t words[7];
  for (std::size_t i = 0; i < 7; ++i) words[i] = tv::le32(reply, 4 + 4 * i);
  MonitorData m;
  // Same order as the words at offsets 4, 8 and on to 28. The peak test counts on the outputs
  // starting at index 2.
  float* levels[7] = {&m.in_l, &m.in_r, &m.out_l, &m.out_r, &m.out_sub, &m.out_cen, &m.out_mon};
  for (std::size_t i = 0; i < 7; ++i) *levels[i] = level_db(words[i]);
  m.comp_reduction = comp_reduction_db(static_cast<std::int32_t>(tv::le32(reply, 32)), diag);
  // Only the outputs can clip; a zero word is silence, whatever its dB value.
  for (std::size_t i = 2; i < 7 && !m.peak; ++i) m.peak = words[i] != 0 && *levels[i] > -0.5f;
  return m;
}

tv::Result<MonitorData> get_monitor_data(Env& env, std::uint8_t bus, std::uint8_t address, std::ostream* diag,
                                         UsbState* held) {
  TV_ASSIGN_OR_RETURN(const auto reply,
                      exchange_with(env, held, bus, address, usb::TargetKind::Sdk,
                                    [](usb::ReportPipe& pipe) -> tv::Result<std::vector<std::uint8_t>> {
                                      TV_TRY(pipe.set_report(usb::kReportOutput, kMonitorRequest));
                                      return pipe.get_report(usb::kReportInput, kMonitorReadLen);
                                    }));
  return decode_monitor_response(reply, diag ? *diag : std::cout);
}

}  // namespace app_lib
