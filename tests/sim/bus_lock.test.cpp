// The bus holds its lock only around its own state: a transfer that times out
// does not hold up other devices, and code the bus calls back (hooks,
// observers, models, fault changes) may wait for other threads that use the bus.
#include <gtest/gtest.h>
#include <libusb.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using std::chrono::milliseconds;

// Several jobs share one bus: a transfer that times out waits out its time
// without holding the bus, so another device's transfer goes through meanwhile.
// The clock's long sleep is held open until that transfer has returned; the
// wall-clock wait below only keeps a regression from hanging the suite.
TEST(BusConcurrency, ATimedOutTransferDoesNotHoldUpOtherDevices) {
  struct GateClock final : tv::Clock {
    tv::Duration now() override { return inner.now(); }
    void sleep_for(tv::Duration d) override {
      if (d >= milliseconds(2000)) {
        std::unique_lock lock(mu);
        sleeping = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
      }
      inner.sleep_for(d);
    }
    tv::VirtualClock inner;
    std::mutex mu;
    std::condition_variable cv;
    bool sleeping = false;
    bool open = false;
  };
  GateClock clock;
  sim::Bus bus(clock, 1);
  auto a = bus.attach(std::make_shared<sim::Controller>());
  bus.attach(std::make_shared<sim::Controller>());
  bus.update_faults(a, [](sim::DeviceFaults& f) { f.fail_transfer[1] = LIBUSB_ERROR_TIMEOUT; });
  usb::Context* ctx = nullptr;
  bus.shared_context(ctx);
  std::vector<std::shared_ptr<usb::Device>> l;
  ASSERT_EQ(ctx->get_device_list(l), 2);
  std::unique_ptr<usb::DeviceHandle> ha, hb;
  ASSERT_EQ(l[0]->open(ha), 0);
  ASSERT_EQ(l[1]->open(hb), 0);
  std::vector<std::uint8_t> buf_a(18), buf_b(18);
  int rc_a = 0;
  std::thread slow([&] { rc_a = ha->control_transfer(0x80, 6, 0x0100, 0, buf_a.data(), 18, 2000); });
  {
    std::unique_lock lock(clock.mu);
    clock.cv.wait(lock, [&] { return clock.sleeping; });
  }
  auto other =
      std::async(std::launch::async, [&] { return hb->control_transfer(0x80, 6, 0x0100, 0, buf_b.data(), 18, 2000); });
  const bool through = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(clock.mu);
    clock.open = true;
  }
  clock.cv.notify_all();
  slow.join();
  EXPECT_TRUE(through);
  EXPECT_EQ(other.get(), 18);
  EXPECT_EQ(rc_a, LIBUSB_ERROR_TIMEOUT);
}

// Device `a` is where the callback runs; it hands work to another thread that
// makes a transfer to `b` and looks at `a` on the bus, and waits for it.
struct Rig {
  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  sim::DeviceRef a, b;
  std::unique_ptr<usb::DeviceHandle> ha, hb;
  std::function<void()> in_model;  // run by a's model on each class request
  bool other_ok = false;

  bool use_bus_from_another_thread() {
    auto other = std::async(std::launch::async, [this] {
      std::vector<std::uint8_t> buf(18);
      const int rc = hb->control_transfer(0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, buf.data(), 18, 1000);
      return rc == 18 && bus.present(a);
    });
    return other.get();
  }
  int transfer_to_a() {
    std::vector<std::uint8_t> buf(8);
    return ha->control_transfer(0xA1, 0x01, 0x0100, 0, buf.data(), 8, 1000);
  }
};

struct CallbackCase {
  const char* name;
  // Installs the callback that waits on the other thread, then sets it off.
  std::function<void(Rig&)> run;
};

TEST(BusLock, CallbacksMayWaitForAnotherThreadThatUsesTheBus) {
  const CallbackCase cases[] = {
      {"hook",
       [](Rig& r) {
         r.bus.add_hook([p = &r](const sim::TransferEvent& ev) -> std::optional<sim::Transfer> {
           if (ev.address == p->a.address) p->other_ok = p->use_bus_from_another_thread();
           return std::nullopt;
         });
         EXPECT_EQ(r.transfer_to_a(), 3);
       }},
      {"observer",
       [](Rig& r) {
         r.bus.add_observer([p = &r](const sim::TransferEvent& ev, const sim::Transfer&) {
           if (ev.address == p->a.address) p->other_ok = p->use_bus_from_another_thread();
         });
         EXPECT_EQ(r.transfer_to_a(), 3);
       }},
      {"model",
       [](Rig& r) {
         r.in_model = [p = &r] { p->other_ok = p->use_bus_from_another_thread(); };
         EXPECT_EQ(r.transfer_to_a(), 3);
       }},
      {"fault change",
       [](Rig& r) {
         r.bus.update_faults(r.a, [p = &r](sim::DeviceFaults& f) {
           p->other_ok = p->use_bus_from_another_thread();
           f.short_in = 2;
         });
         EXPECT_EQ(r.transfer_to_a(), 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_shared<Rig>();
    rig->a = rig->bus.attach(std::make_shared<sim::PlainDevice>(
        0x1234, 1, std::vector<std::string>{}, usb::ConfigDescriptor{},
        [p = rig.get()](const sim::Setup&, std::span<const std::uint8_t>, sim::BusPort&) {
          if (p->in_model) p->in_model();
          return sim::Transfer{0, {1, 2, 3}};
        }));
    rig->b = rig->bus.attach(std::make_shared<sim::Controller>());
    usb::Context* ctx = nullptr;
    ASSERT_EQ(rig->bus.shared_context(ctx), 0);
    std::vector<std::shared_ptr<usb::Device>> list;
    ASSERT_EQ(ctx->get_device_list(list), 2);
    ASSERT_EQ(list[0]->open(rig->ha), 0);
    ASSERT_EQ(list[1]->open(rig->hb), 0);

    std::promise<void> done;
    auto finished = done.get_future();
    std::thread worker([rig, run = c.run, done = std::move(done)]() mutable {
      run(*rig);
      done.set_value();
    });
    // The bound only turns a deadlock into a failure; the stuck threads keep the rig.
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      worker.detach();
      ADD_FAILURE() << "deadlock: the callback's helper thread never got the bus";
      continue;
    }
    worker.join();
    EXPECT_TRUE(rig->other_ok);
  }
}

}  // namespace
