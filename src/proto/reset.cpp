/*
 * Sends the reset request as a feature report, then reads a feature report of the same length back
 * and records both outcomes in one result.
 */
#include "proto/reset.hpp"

#include <algorithm>

namespace proto {

ResetResult reset_to_boot(usb::Link& link, std::uint64_t len) {
  const std::size_t n =
      len == 0 ? kResetDefaultLen : static_cast<std::size_t>(std::min<std::uint64_t>(len, kResetMaxLen));
  ResetResult r;
  r.sent_len = n;

  // Byte 0 exists because a zero `len` has already become 256, so `n` is never 0.
  std::vector<std::uint8_t> request(n, 0);
  request[0] = kResetRequest;
  if (auto sent = link.set_report(usb::kReportFeature, request)) {
    r.set_ok = true;
  } else {
    r.set_err = sent.error();
  }

  std::vector<std::uint8_t> answer;
  if (auto got = link.get_report(usb::kReportFeature, n)) {
    r.get_ok = true;
    answer = std::move(got.value());
  } else {
    r.get_err = got.error();
    // Zeros stand in for the missing answer, so `ack` stays false.
    answer.assign(n, 0);
  }
  r.resp_head.assign(answer.begin(),
                     answer.begin() + static_cast<std::ptrdiff_t>(std::min(kResetHeadLen, answer.size())));
  r.ack = !answer.empty() && answer[0] == kResetAck;
  return r;
}

}  // namespace proto
