#pragma once
// What stands between this user and the controllers: the libusb in use, the
// udev rule, and for each attached controller or bootloader its device node,
// whether this user may open it and what holds its HID interface. Each
// problem found comes with one line of advice.
#include <filesystem>
#include <string>
#include <vector>

#include "usb/backend.hpp"
#include "usb/usb.hpp"

namespace usb {

inline constexpr const char* kUdevRuleName = "70-tonvale.rules";

struct DoctorOptions {
  std::string libusb_version;
  // Where /etc, /usr/lib, /lib and /sys are looked up (tests, chroots).
  std::filesystem::path root = "/";
};

struct DoctorDevice {
  UsbDev dev;
  std::string node;       // /dev/bus/usb/BBB/DDD
  int open = 0;           // 0, or the libusb code of the failed open
  int driver_active = 0;  // kernel driver on the HID interface: 1 bound, 0 none, negative unknown
  std::string driver;     // its name, where the system tells
  int claim = 0;          // the link's claim of the HID interface, 0 or a libusb code
};

struct DoctorProblem {
  std::string what;
  std::string advice;
};

struct DoctorReport {
  std::string libusb_version;
  bool udev = true;                // the system grants device access through udev rules
  std::vector<std::string> rules;  // where the rule was found
  std::vector<DoctorDevice> devices;
  std::vector<DoctorProblem> problems;
};

// Looks at the system and at every family device on the backend's shared
// context. Claims each HID interface for a moment, as a link would.
DoctorReport doctor(Backend& backend, const DoctorOptions& options);
// The report for a terminal, problems last.
std::string render(const DoctorReport& report);

// The device node of a device: /dev/bus/usb/BBB/DDD.
std::string device_node(std::uint8_t bus, std::uint8_t address);

}  // namespace usb
