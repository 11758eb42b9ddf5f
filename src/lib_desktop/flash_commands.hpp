#pragma once
// The page's flashing commands: reset_to_boot, flash_mva and cancel_flash.
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lib_desktop/env.hpp"
#include "lib_desktop/unit.hpp"
#include "proto/expect.hpp"
#include "proto/flash.hpp"
#include "proto/reset.hpp"

namespace app_lib {

// Managed state shared by flash_mva and cancel_flash. The cancel flag is the
// one atomic the running job polls; `running` refuses a second job, which
// would otherwise share the flag (and maybe the chip) with the first.
struct FlashState {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Test harnesses only: runs at every cancel check of the job.
  std::function<void()> on_cancel_check;
};

// Opens the device with target kind Any and sends the reset request.
tv::Result<proto::ResetResult> reset_to_boot(Env& env, std::uint8_t bus, std::uint8_t address,
                                             std::uint64_t payload_len);

// The whole flash: clears the cancel flag, checks the file (it parses, its CRC
// matches, and it is the `expect`ed one when given) before any USB traffic,
// resets the controller into its bootloader unless it is there already, waits
// for it, runs the flash job, follows the unit by its port until it runs its
// application again and answers the job's report. A job that leaves the unit
// in its bootloader or off the bus (the chip asked for nothing, the finish
// frame never went out, the unit did not return) answers NotRunning, except a
// dry run, which ends in the bootloader by design. Blocks for the whole flash;
// safe on any thread. `log` receives the job's "[level] msg" lines (default:
// the standard error stream). The steps go out as "flash-step". `ended`, when
// given, learns where the unit is at the end, whatever the outcome.
tv::Result<proto::FlashReport> flash_mva(Env& env, FlashState& state, std::uint8_t bus, std::uint8_t address,
                                         const std::string& path, const proto::FlashOptions& options,
                                         std::ostream* log = nullptr,
                                         const std::optional<proto::Expect>& expect = std::nullopt,
                                         UnitPlace* ended = nullptr);

// The same flash with its events typed: to `events` (null: nobody listens)
// in place of env.emitter, which this one leaves alone.
tv::Result<proto::FlashReport> flash_mva(Env& env, FlashState& state, proto::EventSink* events, std::uint8_t bus,
                                         std::uint8_t address, const std::string& path,
                                         const proto::FlashOptions& options, std::ostream* log = nullptr,
                                         const std::optional<proto::Expect>& expect = std::nullopt,
                                         UnitPlace* ended = nullptr);

// Stores true in the cancel flag; the running job stops at its next check.
void cancel_flash(FlashState& state);

inline constexpr const char* kCloseWhileFlashing =
    "A flash is running. Closing now leaves the controller in its bootloader.";

// What to ask before the window closes: the question while a flash runs,
// nothing otherwise.
std::optional<std::string> close_question(const FlashState& state);

}  // namespace app_lib
