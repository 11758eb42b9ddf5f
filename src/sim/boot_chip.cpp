/*
 * Simulates a bootloader driven by HID reports over control transfers, and builds buses whose
 * controllers restart into it. BootChip::control applies the scripted faults, then passes output
 * reports to on_output and input reports to on_input; the two meet in pending_in_, the single
 * reply waiting to be read. A command may open a region, the reports after it fill chunks, and the
 * next command closes it. Protocol errors are collected as text for tests to read. The factory
 * makes the chips, and with_boot_chips ties controller and chip into a loop of reset and return.
 */
#include "sim/boot_chip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/bytes.hpp"
#include "sim/boot_device.hpp"
#include "usb/usb.hpp"

namespace sim {

namespace {

// The values of LIBUSB_ERROR_PIPE and LIBUSB_ERROR_NO_DEVICE, so a host sees a stall and a lost
// device as libusb reports them.
constexpr int kErrorPipe = -9;
constexpr int kErrorNoDevice = -4;
constexpr std::size_t kReport = 256;
constexpr std::size_t kChunk = 4096;
constexpr std::uint8_t kAck = 0x55;

struct Command {
  std::string_view word;  // as it appears in bytes 0..7, padded with zeros
  std::size_t zero_from;  // bytes from here to 255 are zero in a real frame
  const char* region;     // region it selects, or null
};

// The padding starts where a frame's fields may end: codedata has none and is zero from byte 8,
// while constdat and cnfgdat carry a length at offset 8.
constexpr Command kCommands[] = {
    {"cxxx", 56, nullptr},     {"bootdat", 56, "FlashBoot"}, {"codedata", 8, "Code"},
    {"constdat", 16, "Const"}, {"cnfgdat", 16, "Config"},    {"upinfo", 56, nullptr},
};

// The chip cannot tell a command from chunk data except by its shape: the
// word, its zero padding, and zeros after the fields the frame carries.
const Command* match_command(std::span<const std::uint8_t> r) {
  // A report of any other length is never a command; on_output then takes it as chunk data.
  if (r.size() != kReport) return nullptr;
  for (const Command& c : kCommands) {
    bool same = true;
    for (std::size_t i = 0; i < 8 && same; ++i) {
      // A word shorter than eight bytes must be zero-padded: "cxxx" matches only 63 78 78 78 00 00
      // 00 00.
      const std::uint8_t want = i < c.word.size() ? static_cast<std::uint8_t>(c.word[i]) : 0;
      same = r[i] == want;
    }
    if (!same) continue;
    // Without the "ok" the frame counts as data, so it cannot end the job.
    if (c.word == "upinfo" && (r[8] != 'o' || r[9] != 'k')) continue;
    if (std::any_of(r.begin() + static_cast<std::ptrdiff_t>(c.zero_from), r.end(),
                    [](std::uint8_t b) { return b != 0; }))
      continue;
    return &c;
  }
  return nullptr;
}

}  // namespace

std::vector<std::uint8_t> RegionImage::image() const {
  std::vector<std::uint8_t> out;
  if (chunks.empty()) return out;
  out.reserve(chunks.size() * kChunk);
  // The last arrival goes to the front: arrivals A, B, C give C, A, B. A single chunk is simply
  // itself.
  out.insert(out.end(), chunks.back().begin(), chunks.back().end());
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) out.insert(out.end(), chunks[i].begin(), chunks[i].end());
  // Chunks are stored whole, so the padding is cut here: two chunks hold 8192 bytes, and an
  // expected length of 5000 trims them to 5000. An image that is too short is not filled up.
  if (expected_len && *expected_len < out.size()) out.resize(static_cast<std::size_t>(*expected_len));
  return out;
}

BootChip::BootChip(BootScript script, Factory after_finish, std::function<void()> on_cancel_point)
    : script_(std::move(script)),
      after_finish_(std::move(after_finish)),
      on_cancel_point_(std::move(on_cancel_point)) {}

usb::DeviceDescriptor BootChip::device_descriptor() const {
  return standard_device(0x0000, 0x2244, {}, script_.product, {});
}

usb::ConfigDescriptor BootChip::config_descriptor() const {
  usb::ConfigDescriptor c;
  // Interfaces before the HID one are vendor-specific, so the host has to pick by class.
  for (std::uint8_t n = 0; n < script_.iface; ++n) {
    usb::Interface vendor;
    vendor.alt_settings.push_back(usb::AltSetting{n, 0xFF, 0, 0, 0});
    c.interfaces.push_back(vendor);
  }
  // Class 3 is HID. With iface at 2 the host finds vendor interfaces 0 and 1 before this one; with
  // 0 it finds this one alone.
  usb::Interface hid;
  hid.alt_settings.push_back(usb::AltSetting{script_.iface, 3, 0, 0, 1});
  c.interfaces.push_back(hid);
  return c;
}

std::string BootChip::string_descriptor(std::uint8_t index) const {
  return standard_string(index, {}, script_.product, {});
}

// Answers one transfer in a fixed order: cancel point, count, unplugged state, scripted fault,
// then the request itself. Since faults come before the request, a transfer that fails by script
// leaves regions and replies untouched.
Transfer BootChip::control(const Setup& setup, std::span<const std::uint8_t> out, BusPort& port) {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The number is only looked at here and taken under the second lock below, so during the hook
    // transfers() does not yet include this transfer.
    if (script_.cancel_at_transfer && *script_.cancel_at_transfer == transfer_no_) cancel = on_cancel_point_;
  }
  // The harness's cancel runs outside the lock: it may look at the chip.
  if (cancel) cancel();

  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the gone_ check, so transfers to a chip that has left still raise the number.
  const std::uint64_t no = transfer_no_++;
  if (gone_) return Transfer{kErrorNoDevice, {}};
  // The single fault wins over the list at the same transfer, and within the list the first match
  // wins.
  const BootScript::Fault* fault = script_.fault && script_.fault->transfer == no ? &*script_.fault : nullptr;
  for (const auto& f : script_.faults)
    if (!fault && f.transfer == no) fault = &f;
  if (fault) {
    if (fault->unplug) {
      // Nothing resets gone_, so later transfers to this chip get the same error.
      gone_ = true;
      port.leave();
      return Transfer{kErrorNoDevice, {}};
    }
    return Transfer{fault->code, {}};
  }
  // Class requests go to the HID interface; a host that names another one is stalled.
  if ((setup.bm_request_type & 0x1F) == 0x01 && setup.w_index != script_.iface) {
    errors_.push_back(fmt::format("request to interface {}, the HID interface is {}", setup.w_index, script_.iface));
    return Transfer{kErrorPipe, {}};
  }
  if (setup.bm_request_type == usb::kRequestClassInterfaceOut && setup.b_request == usb::kHidSetReport &&
      setup.w_value == usb::report_value(usb::kReportOutput))
    return on_output(out, port);
  if (setup.bm_request_type == usb::kRequestClassInterfaceIn && setup.b_request == usb::kHidGetReport &&
      setup.w_value == usb::report_value(usb::kReportInput))
    return on_input(setup);
  if (setup.bm_request_type == usb::kRequestStandardInterfaceIn && setup.b_request == usb::kGetDescriptor &&
      setup.w_value == usb::kReportDescriptorValue) {
    // A minimal vendor-page report descriptor: 256-byte input and output reports.
    std::vector<std::uint8_t> d{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                                0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x01, 0x09, 0x01, 0x81,
                                0x02, 0x96, 0x00, 0x01, 0x09, 0x01, 0x91, 0x02, 0xC0};
    return Transfer{static_cast<int>(d.size()), d};
  }
  errors_.push_back(
      fmt::format("unexpected request {:02x} {:02x} {:04x}", setup.bm_request_type, setup.b_request, setup.w_value));
  return Transfer{kErrorPipe, {}};
}

// The caller must run close_region() first, because replacing region_ here would leave the
// previous region unjudged.
void BootChip::start_region(const std::string& label, std::optional<std::uint64_t> expected_len) {
  region_ = label;
  chunk_.clear();
  RegionImage img;
  img.expected_len = expected_len;
  regions_[label] = img;  // a select erases the region
}

// Judges the open region. This happens on the next command, not when the length is reached, so the
// last region stays incomplete until another command, such as the finish frame, arrives.
void BootChip::close_region() {
  if (region_.empty()) return;
  RegionImage& img = regions_[region_];
  // A partial chunk is reported and dropped, never added to the image: 768 leftover bytes read as
  // cut after 3 reports.
  if (!chunk_.empty())
    errors_.push_back(fmt::format("{}: chunk cut after {} reports", region_, chunk_.size() / kReport));
  const std::uint64_t got = img.chunks.size();
  if (img.expected_len) {
    // Rounds up: 5000 bytes need (5000 + 4095) / 4096 = 2 chunks, 4096 need 1 and 0 need none. A
    // surplus chunk fails the comparison just as a missing one does.
    const std::uint64_t want = (*img.expected_len + kChunk - 1) / kChunk;
    img.complete = got == want;
    if (!img.complete) errors_.push_back(fmt::format("{}: {} of {} chunks received", region_, got, want));
  } else {
    // Only bootdat opens a region without a length, so one chunk is enough here.
    img.complete = got > 0;
  }
  region_.clear();
  chunk_.clear();
}

// Sorts a report into command or chunk data. Its full length is reported as accepted even after a
// protocol error, so the host carries on and the error shows only in protocol_errors().
Transfer BootChip::on_output(std::span<const std::uint8_t> out, BusPort& port) {
  const int accepted = static_cast<int>(out.size());
  if (const Command* c = match_command(out)) {
    // Must come before the branches below, which may open a new region or leave the bus.
    close_region();
    // A reply left unread is dropped without an error when a command follows.
    pending_in_.reset();
    commands_.emplace_back(c->word);
    if (c->word == "cxxx") {
      std::copy_n(out.begin(), body_.size(), body_.begin());
      const auto& replies = script_.basic;
      // With two scripted replies, BASIC commands 0, 1, 2 and 3 get replies 0, 1, 1 and 1.
      BootScript::BasicReply r =
          replies.empty() ? BootScript::BasicReply{} : replies[std::min<std::size_t>(basic_no_, replies.size() - 1)];
      ++basic_no_;
      std::vector<std::uint8_t> reply(kReport, 0);
      std::copy(r.flags.begin(), r.flags.end(), reply.begin() + 8);
      // A length only shortens: 10 keeps bytes 0..9 and so two of the four flags, while 300
      // changes nothing. Explicit bytes come last and replace the whole reply, so they may be
      // longer than a report.
      if (r.length) reply.resize(std::min(*r.length, reply.size()));
      if (r.bytes) reply = *r.bytes;
      pending_in_ = std::move(reply);
    } else if (c->word == "upinfo") {
      // The finish frame itself still succeeds; the transfers after it find no device.
      finished_ = true;
      gone_ = true;
      port.leave();
      if (after_finish_) {
        // Runs with mu_ held, so the factory function must not call back into this chip. A null
        // result means that nothing returns to the port.
        if (auto next = after_finish_()) port.attach_after(script_.return_delay, std::move(next));
      }
    } else if (c->word == "codedata") {
      // Code carries no size; the chip knows it from the BASIC body.
      const std::uint32_t size = tv::le32(body_, 8);
      start_region(c->region, size);
    } else if (c->word == "bootdat") {
      start_region(c->region, std::nullopt);
    } else {
      start_region(c->region, tv::le32(out, 8));
    }
    return Transfer{accepted, {}};
  }
  if (region_.empty()) {
    errors_.push_back("data report outside a region");
    return Transfer{accepted, {}};
  }
  // The host has to read each acknowledgement before it sends more data. The unread one is lost,
  // but the new report is still stored.
  if (pending_in_) {
    errors_.push_back(fmt::format("{}: chunk sent before the previous acknowledgement was read", region_));
    pending_in_.reset();
  }
  chunk_.insert(chunk_.end(), out.begin(), out.end());
  // Sixteen reports of 256 bytes fill a chunk. Only then is an acknowledgement ready, so an input
  // read after the first fifteen stalls.
  if (chunk_.size() >= kChunk) {
    regions_[region_].chunks.push_back(chunk_);
    chunk_.clear();
    std::vector<std::uint8_t> ack(kReport, 0);
    ack[8] = kAck;
    // chunk_no_ is not reset between regions: if FlashBoot took chunks 0 and 1, the first Code
    // chunk looks up acknowledgement 2.
    if (auto it = script_.acks.find(chunk_no_); it != script_.acks.end()) {
      if (it->second.byte) ack[8] = *it->second.byte;
      if (it->second.length) ack.resize(std::min(*it->second.length, ack.size()));
      if (it->second.bytes) ack = *it->second.bytes;
    }
    ++chunk_no_;
    pending_in_ = std::move(ack);
  }
  return Transfer{accepted, {}};
}

// Hands out the waiting reply once; a second read finds nothing, is noted and stalls.
Transfer BootChip::on_input(const Setup& setup) {
  if (!pending_in_) {
    errors_.push_back("input report read with nothing to answer");
    return Transfer{kErrorPipe, {}};
  }
  std::vector<std::uint8_t> r = std::move(*pending_in_);
  pending_in_.reset();
  // A host that asks for 64 bytes gets the first 64, and the rest is gone because the reply has
  // already been taken.
  if (r.size() > setup.w_length) r.resize(setup.w_length);
  // Braced initialisers are evaluated left to right, so the size is read before r is moved from.
  return Transfer{static_cast<int>(r.size()), std::move(r)};
}

// A region still being received appears with complete false, since only close_region() sets it.
std::map<std::string, RegionImage> BootChip::regions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return regions_;
}

std::vector<std::string> BootChip::protocol_errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

std::vector<std::string> BootChip::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

bool BootChip::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

std::uint64_t BootChip::transfers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transfer_no_;
}

// Affects chips made from now on; a chip already made keeps its own copy.
void BootChipFactory::set_script(BootScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

BootScript BootChipFactory::script() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_;
}

void BootChipFactory::set_cancel_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_hook_ = std::move(hook);
}

void BootChipFactory::set_after_finish(BootChip::Factory f) {
  std::lock_guard<std::mutex> lock(mu_);
  after_finish_ = std::move(f);
}

std::shared_ptr<BootChip> BootChipFactory::make() {
  std::lock_guard<std::mutex> lock(mu_);
  BootScript s = script_;
  // Each chip counts its transfers from 0, so a retry would otherwise hit the same fault again.
  // Scripted BASIC replies and acknowledgements still apply to later chips.
  if (!chips_.empty()) {
    s.fault.reset();
    s.faults.clear();
    s.cancel_at_transfer.reset();
  }
  auto chip = std::make_shared<BootChip>(std::move(s), after_finish_, cancel_hook_);
  chips_.push_back(chip);
  return chip;
}

// Null until the first make().
std::shared_ptr<BootChip> BootChipFactory::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chips_.empty() ? nullptr : chips_.back();
}

std::size_t BootChipFactory::made() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chips_.size();
}

// Closes the loop from controller to chip and back. The controller strings and boot delay are
// taken from the script now, so a later set_script() changes neither.
ControllerConfig with_boot_chips(const std::shared_ptr<BootChipFactory>& chips, ControllerConfig base) {
  // Weak references: the chips' return path holds this config, which must not keep the factory alive.
  std::weak_ptr<BootChipFactory> weak = chips;
  base.after_reset = [weak]() -> std::shared_ptr<DeviceModel> {
    // If the factory is gone, a reset still brings up a device, a plain BootDevice without the
    // script.
    if (auto f = weak.lock()) return f->make();
    return std::make_shared<BootDevice>();
  };
  const BootScript script = chips->script();
  if (script.controller.manufacturer) base.manufacturer = *script.controller.manufacturer;
  if (script.controller.product) base.product = *script.controller.product;
  if (script.controller.serial) base.serial = *script.controller.serial;
  // "Never" is a day: far beyond any wait for the bootloader.
  base.boot_delay = script.appears_after_reset ? script.appear_delay : std::chrono::milliseconds(24LL * 3600 * 1000);
  // Has to come last: base is captured by value, so the returning controller would miss any field
  // set after this.
  chips->set_after_finish([base]() -> std::shared_ptr<DeviceModel> { return std::make_shared<Controller>(base); });
  return base;
}

FlashBus make_flash_bus(tv::Clock& clock, BootScript script, ControllerConfig base) {
  FlashBus fb;
  fb.bus = std::make_unique<Bus>(clock, 1);
  fb.chips = std::make_shared<BootChipFactory>(std::move(script));
  fb.controller = std::make_shared<Controller>(with_boot_chips(fb.chips, std::move(base)));
  std::shared_ptr<DeviceModel> first = fb.controller;
  // make() copies the after-finish function into the chip, so it must follow with_boot_chips(),
  // which sets it. fb.controller is then never attached; the finish frame brings up a new
  // Controller instead.
  if (fb.chips->script().in_bootloader) first = fb.chips->make();
  fb.controller_at = fb.bus->attach(first);
  return fb;
}

FleetBus make_fleet_bus(tv::Clock& clock, const std::vector<BootScript>& scripts) {
  FleetBus fb;
  fb.bus = std::make_unique<Bus>(clock, 1);
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    auto chips = std::make_shared<BootChipFactory>(scripts[k]);
    ControllerConfig base;
    // Only a default: with_boot_chips() replaces it when the script names a serial.
    base.serial = fmt::format("KL-{:06}", k + 1);
    // Unit 0 sits on port 1. A port number is one byte, so there may be at most 255 scripts.
    const auto port = static_cast<std::uint8_t>(k + 1);
    auto controller = std::make_shared<Controller>(with_boot_chips(chips, base));
    std::shared_ptr<DeviceModel> first = controller;
    if (scripts[k].in_bootloader) first = chips->make();
    fb.at.push_back(fb.bus->attach_on({port}, first));
    fb.ports.push_back(fmt::format("1-{}", port));
    fb.chips.push_back(std::move(chips));
  }
  return fb;
}

// Takes one to seven numbers from 1 to 255: "1-2.3" gives {2, 3}, while "1-", "1-0", "1-2." and
// "1-256" give nothing.
std::optional<std::vector<std::uint8_t>> port_numbers(const std::string& path) {
  if (!path.starts_with("1-")) return std::nullopt;
  std::vector<std::uint8_t> out;
  const char* at = path.data() + 2;
  const char* end = path.data() + path.size();
  for (;;) {
    unsigned n = 0;
    // For an unsigned value from_chars accepts no sign or leading space, and a number too large
    // for it comes back as an error in ec.
    auto [next, ec] = std::from_chars(at, end, n);
    if (ec != std::errc() || n == 0 || n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n));
    if (next == end) break;
    if (*next != '.' || out.size() >= 7) return std::nullopt;
    at = next + 1;
  }
  return out;
}

void add_arrivals(FleetBus& fb, const BootScript& changes) {
  for (const auto& a : changes.arrivals) {
    const auto ports = port_numbers(a.port);
    if (!ports) continue;  // the script reader refuses these
    // An empty changes.port matches no arrival, so such units run the default script.
    BootScript script = changes.port == a.port ? changes : BootScript{};
    script.arrivals.clear();
    script.removals.clear();
    script.in_bootloader = a.in_bootloader;
    auto chips = std::make_shared<BootChipFactory>(script);
    ControllerConfig base;
    // Numbering goes on from the units already there: after three units the next default is
    // KL-000004, whatever its port.
    base.serial = a.serial.value_or(fmt::format("KL-{:06}", fb.chips.size() + 1));
    std::shared_ptr<DeviceModel> first = std::make_shared<Controller>(with_boot_chips(chips, base));
    if (a.in_bootloader) first = chips->make();
    fb.bus->attach_on_after(*ports, a.at, std::move(first));
    // Nothing is attached yet, but the empty entry keeps at, ports and chips in step, one index
    // per unit.
    fb.at.emplace_back();
    fb.ports.push_back(a.port);
    fb.chips.push_back(std::move(chips));
  }
  for (const auto& r : changes.removals)
    if (const auto ports = port_numbers(r.port)) fb.bus->unplug_on_after(*ports, r.at);
}

FleetBus make_fleet_bus(tv::Clock& clock, std::size_t n, const BootScript& script) {
  std::vector<BootScript> scripts;
  for (std::size_t k = 0; k < n; ++k) {
    // With port "1-2" and n = 3, unit 2 gets the script and units 1 and 3 the default.
    const bool targeted = script.port.empty() || script.port == fmt::format("1-{}", k + 1);
    scripts.push_back(targeted ? script : BootScript{});
  }
  FleetBus fb = make_fleet_bus(clock, scripts);
  // Runs after the fixed units exist, so that default serials of arrivals start at n + 1.
  add_arrivals(fb, script);
  return fb;
}

}  // namespace sim
