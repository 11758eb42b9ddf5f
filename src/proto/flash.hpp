#pragma once
// The flash job: writes one MVA file into a chip already in its bootloader,
// region by region as the chip's upload flags ask.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mva/mva.hpp"
#include "proto/basic.hpp"
#include "proto/events.hpp"
#include "proto/plan.hpp"
#include "proto/session.hpp"
#include "usb/usb.hpp"

namespace proto {

struct FlashReport {
  Flags flags;
  BasicBody basic;
  bool wrote_flashboot = false;
  bool wrote_code = false;
  bool wrote_const = false;
  bool wrote_config = false;
  std::vector<std::string> skipped;
  // The entries of `skipped` for regions whose flag the chip had set: the
  // chip still wants them (not part of the page's JSON).
  std::vector<std::string> skipped_wanted;
  // The finish frame went out (or its transfer failed as the chip restarted),
  // so the unit restarts into its application: false in a dry run, when the
  // chip asked for nothing, and when a cancellation stopped the frame (not part
  // of the page's JSON).
  bool finish_sent = false;
};

// "CRC file MVA sai: tính 0x{computed}, trong file 0x{stored}" for a file
// whose CRC does not match; the job refuses such a file before anything else.
tv::Status check_crc(const mva::Mva& mva);

// The session's dry-run switch must match options.dry_run. The job reports its
// steps (answer to finish) on the session's step feed, or on a feed of its own
// over the session's sink when the session has none.
tv::Result<FlashReport> flash(Session& session, usb::Link& link, const mva::Mva& mva,
                              std::span<const std::uint8_t> file, const FlashOptions& options);

}  // namespace proto
