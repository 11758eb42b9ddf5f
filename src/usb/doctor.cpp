/*
 * Finds out why the USB controllers cannot be used and words it as problems with advice. doctor()
 * looks for the udev rule first, then lists the devices and probes those of the known family with
 * check_device(), which opens each and tries a claim. Findings gather in one DoctorReport; if
 * libusb cannot start or list devices, the run ends early with what was found so far. render()
 * turns the report into text and touches no device.
 */
#include "usb/doctor.hpp"

#include <fmt/format.h>
#include <libusb.h>

#include <system_error>

#include "common/text.hpp"
#include "usb/platform.hpp"

namespace usb {

namespace {

namespace fs = std::filesystem;

// Relative on purpose of the join with `root`: a path with a leading slash would replace the root
// instead of extending it.
constexpr const char* kRuleDirs[] = {"etc/udev/rules.d", "usr/lib/udev/rules.d", "lib/udev/rules.d"};

std::string identity(const UsbDev& d) {
  return fmt::format("{:04x}:{:04x} {}", d.vendor_id, d.product_id, is_boot(d) ? "bootloader" : "controller");
}

// Where the rule is installed; /lib and /usr/lib are often the same directory.
std::vector<std::string> find_rules(const fs::path& root) {
  std::vector<std::string> found;
  std::vector<fs::path> seen;
  for (const char* dir : kRuleDirs) {
    const fs::path file = root / dir / kUdevRuleName;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    bool same = false;
    // Compares the files themselves, not the path text, so a /lib that links to /usr/lib is listed
    // once, under the earlier entry of kRuleDirs. If the comparison fails it counts as different.
    for (const auto& s : seen) same = same || fs::equivalent(s, file, ec);
    if (same) continue;
    seen.push_back(file);
    found.push_back(fmt::format("/{}/{}", dir, kUdevRuleName));
  }
  return found;
}

// Reads `report.udev` and `report.rules` to choose its advice, so doctor() must fill them in
// before the first call.
void check_device(Device& dev, const UsbDev& d, const DoctorOptions& options, DoctorReport& report) {
  DoctorDevice out;
  out.dev = d;
  out.node = device_node(d.bus, d.address);
  std::unique_ptr<DeviceHandle> handle;
  out.open = dev.open(handle);
  // Without this, a success that brings no handle would lead to a null dereference in the probe
  // below.
  if (out.open == 0 && !handle) out.open = LIBUSB_ERROR_NO_DEVICE;
  if (out.open == LIBUSB_ERROR_ACCESS) {
    report.problems.push_back(
        {fmt::format("{} ({}) cannot be opened: {}", out.node, identity(d), error_text(out.open)),
         !report.udev ? "run the tool as a user allowed to use USB devices"
         : report.rules.empty()
             ? "install the udev rule (see the problem above), then unplug the device and plug it in again"
             : "unplug the device and plug it in again; the rule gives access to the user at this computer's own "
               "screen and keyboard, not over ssh"});
  } else if (out.open < 0) {
    report.problems.push_back({fmt::format("{} ({}) cannot be opened: {}", out.node, identity(d), error_text(out.open)),
                               "unplug the device, plug it in again and run tonvale-cli doctor once more"});
  }
  if (out.open == 0 && d.hid_interface) {
    const int iface = *d.hid_interface;
    // Asked before the claim, because with auto-detach on, the claim itself removes the driver.
    out.driver_active = handle->kernel_driver_active(iface);
    if (out.driver_active == 1)
      out.driver = platform::kernel_driver_name(options.root, d.bus, d.address, static_cast<std::uint8_t>(iface));
    // The claim a link makes: a driver is detached for it and bound again on release.
    const bool detaches = handle->set_auto_detach_kernel_driver(1) == 0;
    // A trial only: a claim that succeeds is given back at once, and the handle closes when the
    // function returns.
    out.claim = handle->claim_interface(iface);
    if (out.claim == 0) handle->release_interface(iface);
    // Busy is a problem only with auto-detach on; without it the kernel's own driver could be the
    // whole cause. Other claim errors are kept in `out.claim` for render() to print.
    if (out.claim == LIBUSB_ERROR_BUSY && detaches) {
      report.problems.push_back(
          {fmt::format("{} ({}): HID interface {} is busy: another program holds it{}", out.node, identity(d), iface,
                       out.driver_active == 1 ? ", or its kernel driver will not let go" : ""),
           "close other programs that use the controller (another Tonvale window, a running tonvale-cli), then try "
           "again"});
    }
  }
  report.devices.push_back(std::move(out));
}

}  // namespace

// Both numbers are padded to three digits: bus 1, address 12 gives /dev/bus/usb/001/012.
std::string device_node(std::uint8_t bus, std::uint8_t address) {
  return fmt::format("/dev/bus/usb/{:03}/{:03}", bus, address);
}

DoctorReport doctor(Backend& backend, const DoctorOptions& options) {
  DoctorReport report;
  report.libusb_version = options.libusb_version;
  report.udev = platform::uses_udev();
  if (report.udev) {
    report.rules = find_rules(options.root);
    if (report.rules.empty()) {
      report.problems.push_back(
          {fmt::format("the udev rule {} is not installed, so only root may open the controllers", kUdevRuleName),
           fmt::format("install the tonvale package, or from the source tree: sudo install -m 644 "
                       "packaging/linux/{} /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm "
                       "trigger",
                       kUdevRuleName)});
    }
  }

  Context* ctx = nullptr;
  if (int rc = backend.shared_context(ctx); rc < 0 || ctx == nullptr) {
    report.problems.push_back({fmt::format("libusb cannot start: {}", error_text(rc)),
                               "check that /dev/bus/usb exists (in a container, pass the USB bus through)"});
    return report;
  }
  std::vector<std::shared_ptr<Device>> list;
  if (int rc = ctx->get_device_list(list); rc < 0) {
    report.problems.push_back({fmt::format("the USB device list is unavailable: {}", error_text(rc)),
                               "check that /dev/bus/usb exists (in a container, pass the USB bus through)"});
    return report;
  }
  for (const auto& dev : list) {
    // A device that describe() gives no result for is skipped without a problem being recorded.
    auto d = describe(*dev);
    if (d && is_family(d->vendor_id, d->product_id)) check_device(*dev, *d, options, report);
  }
  // Reached only after the list was read, so it means that no matching device was found and not
  // that the search failed. A device that would not open is still in `report.devices`.
  if (report.devices.empty()) {
    report.problems.push_back({"no controller or bootloader is attached (SDK 8888:*, bootloader 0000:2244)",
                               "check the cable and the power; lsusb should list the device"});
  }
  return report;
}

std::string render(const DoctorReport& r) {
  std::string out = fmt::format("libusb: {}\n", r.libusb_version);
  if (!r.udev) {
    out += "udev rule: not used on this system\n";
  } else if (r.rules.empty()) {
    out += "udev rule: not installed\n";
  } else {
    for (const auto& path : r.rules) out += fmt::format("udev rule: {}\n", path);
  }
  for (const auto& d : r.devices) {
    const std::string name = d.dev.product.empty() ? "" : fmt::format(" \"{}\"", tv::printable(d.dev.product));
    out += fmt::format("bus {} address {}: {}{} at {}\n", d.dev.bus, d.dev.address, identity(d.dev), name, d.node);
    out += fmt::format("  open: {}\n", d.open == 0 ? std::string("ok") : error_text(d.open));
    // The driver and claim were never probed on a device that did not open, so their fields hold
    // no finding to print.
    if (d.open != 0) continue;
    if (!d.dev.hid_interface) {
      out += "  HID interface: none\n";
      continue;
    }
    const unsigned iface = *d.dev.hid_interface;
    if (d.driver_active == 1) {
      out += fmt::format("  HID interface {}: kernel driver {} (detached while the tool uses it)\n", iface,
                         d.driver.empty() ? "bound" : tv::printable(d.driver));
    } else if (d.driver_active == 0) {
      out += fmt::format("  HID interface {}: no kernel driver\n", iface);
    } else {
      // Neither 1 nor 0: the query returned an error code, shown as text.
      out += fmt::format("  HID interface {}: kernel driver unknown ({})\n", iface, error_text(d.driver_active));
    }
    out += fmt::format("  claim: {}\n", d.claim == 0 ? std::string("ok") : error_text(d.claim));
  }
  for (const auto& p : r.problems) out += fmt::format("problem: {}\n  advice: {}\n", p.what, p.advice);
  out += r.problems.empty() ? "no problem found\n" : fmt::format("{} problem(s) found\n", r.problems.size());
  return out;
}

}  // namespace usb
