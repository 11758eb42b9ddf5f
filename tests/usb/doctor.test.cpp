// tonvale-cli doctor over simulated situations: what it reports, which
// problems it finds and the advice it gives.
#include "usb/doctor.hpp"

#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch root directory standing for /, removed afterwards.
class FakeRoot {
 public:
  // The process id keeps test programs running at the same time apart. Cases within one process
  // share the path, so it is emptied first, which also clears what an aborted run left behind.
  FakeRoot() : dir_(fs::temp_directory_path() / ("tonvale-doctor-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FakeRoot() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }
  // rel must not start with a slash: joining an absolute path to dir_ would drop dir_ and write to
  // the real file system. Parent directories are made first because ofstream does not create them.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  // The target is stored as plain text and need not exist. A relative one is resolved from the
  // directory that holds the link.
  void link(const std::string& rel, const std::string& target) const {
    fs::create_directories((dir_ / rel).parent_path());
    fs::create_symlink(target, dir_ / rel);
  }
  // sysfs for device `name` at bus/address with usbhid bound to interface 0.
  void usbhid(const std::string& name, int bus, int address) const {
    // With "3-1.4", 3 and 1, the files land in sys/bus/usb/devices/3-1.4, with busnum "3" and
    // devnum "1". These numbers must match where the simulated bus puts the device.
    const std::string dev = "sys/bus/usb/devices/" + name;
    write(dev + "/busnum", std::to_string(bus) + "\n");
    write(dev + "/devnum", std::to_string(address) + "\n");
    write(dev + "/bConfigurationValue", "1\n");
    // The suffix :1.0 means configuration 1, interface 0, and agrees with bConfigurationValue
    // above. Nothing is created at the target, so the link dangles and the driver's name can come
    // only from the link's own text.
    link("sys/bus/usb/devices/" + name + ":1.0/driver", "../../../../bus/usb/drivers/usbhid");
  }

 private:
  fs::path dir_;
};

// One row of the table: set_up prepares the bus and the root directory before doctor runs, and the
// two lists say what must come out.
struct Situation {
  const char* name;
  std::function<void(sim::Bus&, const FakeRoot&)> set_up;
  std::vector<std::string> problems;  // the start of each problem, in order
  std::vector<std::string> lines;     // lines the report must hold
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const Situation& s, std::ostream* os) {
  *os << s.name;
}

// Relative on purpose, so that it lands below the scratch root; the report shows the same path
// with a leading slash.
const std::string kRule = "etc/udev/rules.d/70-tonvale.rules";

class Doctor : public ::testing::TestWithParam<Situation> {};

TEST_P(Doctor, FindsEachProblemWithItsAdvice) {
  const Situation& s = GetParam();
  tv::VirtualClock clock;
  // Bus number 3 is why the expected texts say "bus 3" and /dev/bus/usb/003; the first device
  // attached gets address 1.
  sim::Bus bus(clock, 3);
  FakeRoot root;
  s.set_up(bus, root);

  // The version text is handed in and comes back in the "libusb: 1.0.26" line, so the result does
  // not depend on the installed library.
  const usb::DoctorReport report = usb::doctor(bus, {"1.0.26", root.path()});
  // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(report.problems.size(), s.problems.size()) << usb::render(report);
  for (std::size_t i = 0; i < s.problems.size(); ++i) {
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 means the
    // problem begins with the expected text and npos means it does not.
    EXPECT_EQ(report.problems[i].what.rfind(s.problems[i], 0), 0u) << report.problems[i].what;
    EXPECT_FALSE(report.problems[i].advice.empty());
  }
  const std::string text = usb::render(report);
  // The added newline makes the match run to the end of a line, so a report line with extra text
  // after the expected words does not pass.
  for (const auto& line : s.lines) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  // doctor tries to open and claim what it finds, so these checks show that it gives everything
  // back, also when one of those steps failed.
  EXPECT_EQ(bus.open_handles_total(), 0);
  EXPECT_EQ(bus.claimed_interfaces_total(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, Doctor,
    ::testing::Values(
        Situation{"AllWell",
                  [](sim::Bus& bus, const FakeRoot& root) {
                    root.write(kRule, "");
                    bus.attach(std::make_shared<sim::Controller>());
                  },
                  {},
                  {"libusb: 1.0.26", "udev rule: /etc/udev/rules.d/70-tonvale.rules",
                   "bus 3 address 1: 8888:0001 controller \"DSP Controller\" at /dev/bus/usb/003/001", "  open: ok",
                   "  HID interface 0: no kernel driver", "  claim: ok", "no problem found"}},
        Situation{"RuleMissing",
                  [](sim::Bus& bus, const FakeRoot&) { bus.attach(std::make_shared<sim::Controller>()); },
                  {"the udev rule 70-tonvale.rules is not installed"},
                  {"udev rule: not installed", "1 problem(s) found"}},
        Situation{"RuleFromThePackage",
                  [](sim::Bus& bus, const FakeRoot& root) {
                    // The rule is placed only in the package directory, not under etc, and must
                    // count as installed there too.
                    root.write("usr/lib/udev/rules.d/70-tonvale.rules", "");
                    bus.attach(std::make_shared<sim::BootDevice>());
                  },
                  {},
                  {"udev rule: /usr/lib/udev/rules.d/70-tonvale.rules",
                   "bus 3 address 1: 0000:2244 bootloader \"Unnamed Device\" at /dev/bus/usb/003/001"}},
        Situation{"AccessDenied",
                  [](sim::Bus& bus, const FakeRoot&) {
                    auto at = bus.attach(std::make_shared<sim::Controller>());
                    // Only opening fails; the device is still listed. With no rule written there
                    // are two problems, the missing rule first, and the device's advice points
                    // back to it.
                    bus.update_faults(at, [](sim::DeviceFaults& f) { f.open_error = LIBUSB_ERROR_ACCESS; });
                  },
                  {"the udev rule 70-tonvale.rules is not installed",
                   "/dev/bus/usb/003/001 (8888:0001 controller) cannot be opened: Access denied (insufficient "
                   "permissions)"},
                  {"  open: Access denied (insufficient permissions)",
                   "  advice: install the udev rule (see the problem above), then unplug the device and plug it in "
                   "again"}},
        Situation{"AccessDeniedWithTheRule",
                  [](sim::Bus& bus, const FakeRoot& root) {
                    // The same refusal as in AccessDenied but with the rule in place, so one
                    // problem remains and the advice changes from installing the rule to
                    // replugging and sitting at the machine.
                    root.write(kRule, "");
                    auto at = bus.attach(std::make_shared<sim::Controller>());
                    bus.update_faults(at, [](sim::DeviceFaults& f) { f.open_error = LIBUSB_ERROR_ACCESS; });
                  },
                  {"/dev/bus/usb/003/001 (8888:0001 controller) cannot be opened"},
                  {"  advice: unplug the device and plug it in again; the rule gives access to the user at this "
                   "computer's own screen and keyboard, not over ssh"}},
        Situation{"DriverBound",
                  [](sim::Bus& bus, const FakeRoot& root) {
                    root.write(kRule, "");
                    // Two sources have to agree: this sysfs tree supplies the driver's name, while
                    // bind_driver makes the simulated bus treat interface 0 as held.
                    root.usbhid("3-1.4", 3, 1);
                    auto at = bus.attach(std::make_shared<sim::Controller>());
                    bus.bind_driver(at, 0, "usbhid");
                  },
                  {},
                  {"  HID interface 0: kernel driver usbhid (detached while the tool uses it)", "  claim: ok"}},
        Situation{
            "DriverRefusesToLetGo",
            [](sim::Bus& bus, const FakeRoot& root) {
              root.write(kRule, "");
              auto at = bus.attach(std::make_shared<sim::Controller>());
              // No sysfs tree is written here, so the driver is known to be active but has no
              // name, and the report says "kernel driver bound".
              bus.bind_driver(at, 0, "usbhid");
              // The driver cannot be detached, so the claim fails as busy and the case yields a
              // problem, unlike DriverBound.
              bus.update_faults(at, [](sim::DeviceFaults& f) { f.detach_error = LIBUSB_ERROR_BUSY; });
            },
            {"/dev/bus/usb/003/001 (8888:0001 controller): HID interface 0 is busy"},
            {"  HID interface 0: kernel driver bound (detached while the tool uses it)", "  claim: Resource busy"}},
        Situation{"NoDevice",
                  [](sim::Bus& bus, const FakeRoot& root) {
                    root.write(kRule, "");
                    bus.attach(std::make_shared<sim::PlainDevice>(0x046D, 0xC52B));  // not ours
                  },
                  {"no controller or bootloader is attached"},
                  {"1 problem(s) found"}},
        Situation{"DeviceListUnavailable",
                  [](sim::Bus& bus, const FakeRoot& root) {
                    root.write(kRule, "");
                    // Exactly one problem is expected: a list that cannot be read must not also be
                    // reported as "no controller or bootloader is attached".
                    bus.fail_device_list(LIBUSB_ERROR_NO_MEM);
                  },
                  {"the USB device list is unavailable: Insufficient memory"},
                  {}}),
    [](const ::testing::TestParamInfo<Situation>& i) { return std::string(i.param.name); });

// The whole report of a healthy desk, as a technician reads it.
TEST(DoctorRender, WholeReport) {
  // The report is filled in by hand, without a bus or a root directory, so only the rendering is
  // tested. Open and claim results are left at their defaults, which render as "ok".
  usb::DoctorReport r;
  r.libusb_version = "1.0.26.11724";
  r.rules = {"/usr/lib/udev/rules.d/70-tonvale.rules"};
  usb::DoctorDevice d;
  d.dev.bus = 1;
  d.dev.address = 7;
  d.dev.vendor_id = 0x8888;
  d.dev.product_id = 0x0001;
  d.dev.product = "DSP Controller";
  d.dev.hid_interface = 0;
  // The node path pads both numbers to three digits: 1 and 7 give /dev/bus/usb/001/007, while the
  // heading line prints them unpadded.
  d.node = usb::device_node(1, 7);
  d.driver_active = 1;
  d.driver = "usbhid";
  r.devices.push_back(d);
  // Compares the full text, so a change in line order, indentation or an additional line fails
  // here even where the substring checks above would pass.
  EXPECT_EQ(usb::render(r),
            "libusb: 1.0.26.11724\n"
            "udev rule: /usr/lib/udev/rules.d/70-tonvale.rules\n"
            "bus 1 address 7: 8888:0001 controller \"DSP Controller\" at /dev/bus/usb/001/007\n"
            "  open: ok\n"
            "  HID interface 0: kernel driver usbhid (detached while the tool uses it)\n"
            "  claim: ok\n"
            "no problem found\n");
}

}  // namespace
