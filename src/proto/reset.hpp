#pragma once
// The one request that goes to a chip still running its application firmware:
// restart into the bootloader.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb/usb.hpp"

namespace proto {

inline constexpr std::size_t kResetDefaultLen = 256;
inline constexpr std::size_t kResetMaxLen = 4096;
// Byte 0 of the reset request, and of the chip's acknowledgement.
inline constexpr std::uint8_t kResetRequest = 0xAA;
inline constexpr std::uint8_t kResetAck = 0x55;
// How much of the answer the result keeps.
inline constexpr std::size_t kResetHeadLen = 16;

struct ResetResult {
  std::uint64_t sent_len = 0;
  bool set_ok = false;
  std::optional<std::string> set_err;
  bool get_ok = false;
  std::optional<std::string> get_err;
  std::vector<std::uint8_t> resp_head;
  bool ack = false;
  bool operator==(const ResetResult&) const = default;
};

// Transfer failures are recorded in the result, never returned as errors.
ResetResult reset_to_boot(usb::Link& link, std::uint64_t len);

}  // namespace proto
