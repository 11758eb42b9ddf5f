// A claimed handle lets go in libusb's order: release the interface, close
// the handle, end the context; each once, whichever way it is dropped.
#include "usb/claimed_handle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "usb/usb.hpp"

namespace {

using Log = std::vector<std::string>;

// Writes to the same log as FakeContext, so one sequence of lines shows the order across both
// objects.
class FakeHandle final : public usb::DeviceHandle {
 public:
  FakeHandle(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  // Destroying the object stands for closing the device, so this line appears when the owning
  // unique_ptr lets go.
  ~FakeHandle() override { log_.push_back("close " + name_); }
  int get_string_descriptor_ascii(std::uint8_t, unsigned char*, int) override { return 0; }
  int claim_interface(int) override { return 0; }
  int release_interface(int n) override {
    log_.push_back("release " + name_ + " " + std::to_string(n));
    return 0;
  }
  int set_auto_detach_kernel_driver(int) override { return 0; }
  int kernel_driver_active(int) override { return 0; }
  int control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, unsigned char*, std::uint16_t,
                       unsigned int) override {
    return 0;
  }

 private:
  // Held by reference: the log must outlive the handle, so each test declares its Log before the
  // block that owns the handles.
  Log& log_;
  std::string name_;
};

class FakeContext final : public usb::Context {
 public:
  FakeContext(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~FakeContext() override { log_.push_back("exit " + name_); }
  int get_device_list(std::vector<std::shared_ptr<usb::Device>>&) override { return 0; }

 private:
  Log& log_;
  std::string name_;
};

// Handle and context share one name, so a log line tells whose device it came from. Without
// own_context the context pointer is null and no "exit" line can appear.
usb::ClaimedHandle make(Log& log, const std::string& name, std::uint16_t iface, bool claimed, bool own_context) {
  return usb::ClaimedHandle(std::make_unique<FakeHandle>(log, name), iface, claimed,
                            own_context ? std::make_unique<FakeContext>(log, name) : nullptr);
}

TEST(ClaimedHandle, DropReleasesThenClosesThenEndsTheContext) {
  const struct {
    bool claimed, own_context;
    Log want;
  } cases[] = {
      {true, true, {"release a 2", "close a", "exit a"}},
      {true, false, {"release a 2", "close a"}},
      {false, true, {"close a", "exit a"}},
      {false, false, {"close a"}},
  };
  for (const auto& c : cases) {
    // A fresh log for each case; the inner block then destroys h before the comparison.
    Log log;
    { auto h = make(log, "a", 2, c.claimed, c.own_context); }
    EXPECT_EQ(log, c.want) << c.claimed << c.own_context;
  }
}

TEST(ClaimedHandle, MovesCarryTheDutyExactlyOnce) {
  Log log;
  {
    auto a = make(log, "a", 1, true, true);
    usb::ClaimedHandle b(std::move(a));
    a.close();  // the moved-from handle owns nothing
    EXPECT_EQ(log, Log{});
    auto c = make(log, "c", 0, true, true);
    c = std::move(b);  // c's own device goes first, in order
    EXPECT_EQ(log, (Log{"release c 0", "close c", "exit c"}));
    // c now holds the device named "a", since names stay with the fakes. The first close releases
    // it; the second close and the three destructors at the end of the block must add nothing.
    c.close();
    c.close();
  }
  EXPECT_EQ(log, (Log{"release c 0", "close c", "exit c", "release a 1", "close a", "exit a"}));
}

TEST(ClaimedHandle, LinkLetsGoOfItsClaimOnDrop) {
  Log log;
  {
    // Link gets no context here, so its log ends at "close". The move before the drop shows that
    // the claim on interface 3 goes along and is released once.
    usb::Link link(std::make_unique<FakeHandle>(log, "l"), 3, true);
    usb::Link moved(std::move(link));
    EXPECT_EQ(moved.iface(), 3);
  }
  EXPECT_EQ(log, (Log{"release l 3", "close l"}));
}

}  // namespace
