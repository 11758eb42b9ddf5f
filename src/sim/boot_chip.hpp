#pragma once
// The chip's HID bootloader (0000:2244) as the flashing protocol sees it:
// BASIC replies from a script, the "bootdat"/select/finish frames, 16 reports
// per 4096-byte chunk and the acknowledgement, one flash image per region, and
// after the finish frame it leaves the bus and the application comes back.
// Faults (bad or short replies, a failing transfer, an unplug) come from the
// same script; see docs/sim-script.md for its JSON form.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"
#include "sim/device_model.hpp"

namespace sim {

struct BootScript {
  // Reply to one BASIC command: bytes 8..11 of the input report, or a reply
  // cut to `length` bytes, or exactly `bytes` (which then override both).
  struct BasicReply {
    std::array<std::uint8_t, 4> flags{0x55, 0x55, 0x55, 0x00};
    std::optional<std::size_t> length;
    std::optional<std::vector<std::uint8_t>> bytes = std::nullopt;
  };
  // The replies in order of the BASIC commands; the last one repeats. Empty:
  // Code, Const and Config wanted, FlashBoot not.
  std::vector<BasicReply> basic;

  // Acknowledgement of one chunk (counted over the whole job from 0, in order
  // of arrival): another byte 8, or a reply cut to `length` bytes, or
  // exactly `bytes` (which then override both).
  struct Ack {
    std::optional<std::uint8_t> byte;
    std::optional<std::size_t> length;
    std::optional<std::vector<std::uint8_t>> bytes = std::nullopt;
  };
  std::map<std::uint64_t, Ack> acks;

  // The chip's transfer number `transfer` (counted from 0 over the chip's
  // control transfers) fails with a libusb code, or the chip unplugs there.
  struct Fault {
    std::uint64_t transfer = 0;
    int code = -9;  // LIBUSB_ERROR_PIPE
    bool unplug = false;
  };
  std::optional<Fault> fault;
  // Further faults, each at its own transfer; `fault` is one more.
  std::vector<Fault> faults;

  // Transfer number at which the harness is asked to cancel (before the chip answers it).
  std::optional<std::uint64_t> cancel_at_transfer;
  // The job's cancel check (counted from 1) at which the harness cancels;
  // the chip never sees these checks, a dry run makes them too.
  std::optional<std::uint64_t> cancel_at_check;

  // The bootloader's HID interface number; requests must name it in wIndex.
  std::uint8_t iface = 0;

  // With several simulated units: the one unit (by port path) the script applies to; empty: every unit.
  std::string port;
  // With several simulated units: controllers plugged in at a time on the
  // bus's clock (counted from the bus's making), on a port path ("1-4"), with
  // a serial of their own (unset: the next KL- number), or in their bootloader.
  struct Arrival {
    std::chrono::milliseconds at{0};
    std::string port;
    std::optional<std::string> serial;
    bool in_bootloader = false;
  };
  std::vector<Arrival> arrivals;
  // Whatever sits on `port` is pulled out at `at`.
  struct Removal {
    std::chrono::milliseconds at{0};
    std::string port;
  };
  std::vector<Removal> removals;
  std::string product;  // the bootloader's product string; empty like the real chip
  // The controller's own strings before the reset and after its return; unset: the defaults.
  struct ControllerStrings {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
  };
  ControllerStrings controller;
  bool appears_after_reset = true;
  // The unit starts in its bootloader, as a failed or cancelled flash left it;
  // after a finish frame its controller comes back in the same port.
  bool in_bootloader = false;
  std::chrono::milliseconds appear_delay{600};
  std::chrono::milliseconds return_delay{800};
};

// One region as the chip reassembled it.
struct RegionImage {
  std::vector<std::vector<std::uint8_t>> chunks;  // in order of arrival
  std::optional<std::uint64_t> expected_len;      // from the BASIC body or the select frame
  bool complete = false;                          // closed by the next command with every chunk received
  // Chunks placed by the protocol's order: arrivals are chunks 1..n-1, the last is chunk 0.
  std::vector<std::uint8_t> image() const;
};

class BootChip final : public DeviceModel {
 public:
  using Factory = std::function<std::shared_ptr<DeviceModel>()>;
  // `after_finish` makes the device that comes back after the finish frame (null: nothing).
  BootChip(BootScript script, Factory after_finish, std::function<void()> on_cancel_point = {});

  usb::DeviceDescriptor device_descriptor() const override;
  usb::ConfigDescriptor config_descriptor() const override;
  std::string string_descriptor(std::uint8_t index) const override;
  Transfer control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) override;

  // Thread-safe snapshots for tests.
  std::map<std::string, RegionImage> regions() const;
  std::vector<std::string> protocol_errors() const;
  std::vector<std::string> commands() const;  // command words in order of arrival
  bool finished() const;
  std::uint64_t transfers() const;

 private:
  Transfer on_output(std::span<const std::uint8_t> out, BusPort& port);
  Transfer on_input(const Setup& setup);
  void close_region();
  void start_region(const std::string& label, std::optional<std::uint64_t> expected_len);

  mutable std::mutex mu_;
  BootScript script_;
  Factory after_finish_;
  std::function<void()> on_cancel_point_;
  std::uint64_t transfer_no_ = 0;
  std::uint64_t basic_no_ = 0;
  std::uint64_t chunk_no_ = 0;
  std::optional<std::vector<std::uint8_t>> pending_in_;
  std::array<std::uint8_t, 56> body_{};
  std::string region_;  // label of the region being received, empty when idle
  std::vector<std::uint8_t> chunk_;
  std::map<std::string, RegionImage> regions_;
  std::vector<std::string> errors_;
  std::vector<std::string> commands_;
  bool finished_ = false;
  bool gone_ = false;
};

// Makes bootloader chips for a controller's reset and remembers them, so a
// test can look at the chip that a flash wrote into.
class BootChipFactory {
 public:
  explicit BootChipFactory(BootScript script = {}) : script_(std::move(script)) {}
  void set_script(BootScript script);
  BootScript script() const;
  // Set by the harness; called when a chip reaches the script's cancel point.
  void set_cancel_hook(std::function<void()> hook);
  // The device that comes back after a finish frame.
  void set_after_finish(BootChip::Factory f);
  // A new chip. The script's faults and cancel point apply to the first chip only.
  std::shared_ptr<BootChip> make();
  std::shared_ptr<BootChip> last() const;
  std::size_t made() const;

 private:
  mutable std::mutex mu_;
  BootScript script_;
  std::function<void()> cancel_hook_;
  BootChip::Factory after_finish_;
  std::vector<std::shared_ptr<BootChip>> chips_;
};

// A controller config whose reset brings up chips from `chips` (after the
// script's delay, or never within any wait when the script says so) and whose
// chips come back as such a controller after their finish frame.
ControllerConfig with_boot_chips(const std::shared_ptr<BootChipFactory>& chips, ControllerConfig base = {});

// A bus holding one such controller in application mode.
struct FlashBus {
  std::unique_ptr<Bus> bus;
  std::shared_ptr<BootChipFactory> chips;
  std::shared_ptr<Controller> controller;
  DeviceRef controller_at;
};
FlashBus make_flash_bus(tv::Clock& clock, BootScript script = {}, ControllerConfig base = {});

// A bus with `n` such controllers on root ports 1..n ("1-1" ...) with serials
// KL-000001 ..., each restarting into chips of its own in the same port. A
// script with a port applies to that unit only; the others get the default.
struct FleetBus {
  std::unique_ptr<Bus> bus;
  std::vector<std::shared_ptr<BootChipFactory>> chips;  // by unit
  std::vector<DeviceRef> at;       // where each unit was first attached (nothing yet for an arrival)
  std::vector<std::string> ports;  // each unit's port path
};
FleetBus make_fleet_bus(tv::Clock& clock, std::size_t n, const BootScript& script = {});
// One unit per script, each script applying to its own unit.
FleetBus make_fleet_bus(tv::Clock& clock, const std::vector<BootScript>& scripts);
// Schedules `changes`' arrivals (each a unit of its own, running `changes`'
// chip script when it names the arrival's port, else the default) and removals.
void add_arrivals(FleetBus& fb, const BootScript& changes);

// "1-4" or "1-2.3" on bus 1 as port numbers ({4}, {2, 3}); nothing when malformed.
std::optional<std::vector<std::uint8_t>> port_numbers(const std::string& path);

}  // namespace sim
