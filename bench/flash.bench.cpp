// Flashes a 1 MiB MVA file into the simulated bootloader chip in real time and
// reports the host's overhead over the waits the protocol mandates (erase
// waits, 5 ms after every report, the fixed pauses): total time divided by
// the sum of the mandated waits. The target is at most 1.01.
//
//   flash_bench [runs]
#include "proto/flash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/precise_clock.hpp"
#include "mva/mva.hpp"
#include "mva_builder.hpp"
#include "proto/session.hpp"
#include "sim/boot_chip.hpp"
#include "sim/bus.hpp"

namespace {

// The production clock, counting what was asked of it.
class CountingClock final : public tv::Clock {
 public:
  explicit CountingClock(tv::Clock& inner) : inner_(inner) {}
  tv::Duration now() override { return inner_.now(); }
  void sleep_for(tv::Duration d) override {
    requested_ += d;
    const auto t0 = inner_.now();
    inner_.sleep_for(d);
    slept_ += inner_.now() - t0;
  }
  tv::Duration requested() const { return requested_; }
  tv::Duration slept() const { return slept_; }

 private:
  tv::Clock& inner_;
  tv::Duration requested_{0};
  tv::Duration slept_{0};
};

struct Run {
  double total_s = 0;
  double mandated_s = 0;
  double slept_s = 0;
  std::size_t reports = 0;
};

Run flash_once(const std::vector<std::uint8_t>& file, const mva::Mva& model, tv::Clock& real) {
  CountingClock clock(real);
  sim::Bus bus(clock);
  sim::BootScript script;
  script.basic = {{{0x55, 0x55, 0x55, 0x55}, {}}};
  auto chip = std::make_shared<sim::BootChip>(script, nullptr);
  const auto at = bus.attach(chip);
  usb::Context* ctx = nullptr;
  bus.shared_context(ctx);
  auto link = usb::Link::open_filtered(*ctx, at.bus, at.address, usb::TargetKind::Boot);
  if (!link) {
    fmt::print(stderr, "open: {}\n", link.error());
    std::exit(1);
  }
  std::ostringstream log;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Run run;
  // The job runs on a thread of its own, like the command's worker.
  std::thread worker([&] {
    tv::TimerSlackScope slack;
    proto::Session session(cancel, nullptr, false, clock, &log);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = proto::flash(session, *link, model, file, {.allow_flashboot = true});
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || !r->wrote_code || !r->wrote_const || !r->wrote_config || !r->wrote_flashboot) {
      fmt::print(stderr, "flash failed: {}\n", r ? "a region was not written" : r.error());
      std::exit(1);
    }
    run.total_s = std::chrono::duration<double>(t1 - t0).count();
  });
  worker.join();
  run.mandated_s = std::chrono::duration<double>(clock.requested()).count();
  run.slept_s = std::chrono::duration<double>(clock.slept()).count();
  run.reports = bus.transfer_count();
  if (!chip->protocol_errors().empty()) {
    fmt::print(stderr, "chip: {}\n", chip->protocol_errors().front());
    std::exit(1);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // "plain": the steady clock's sleeps; otherwise the pacing clock the product uses.
  const bool plain = argc > 2 && std::string(argv[2]) == "plain";
  tv::SteadyClock steady;
  tv::PreciseSteadyClock precise;
  tv::Clock& real = plain ? static_cast<tv::Clock&>(steady) : precise;
  // 1 MiB in all: 64 KiB FlashBoot area + Code image, Const and Config.
  const auto file = tvtest::MvaBuilder()
                        .version(1)
                        .code(0, 1024 * 1024 - 0x10000 - 64 * 1024 - 8 * 1024 - 64, {.flashboot_size = 0x2000})
                        .constant(0x1F0000, 64 * 1024)
                        .config(0x1FF000, 8 * 1024)
                        .build();
  auto model = mva::parse(file);
  if (!model) {
    fmt::print(stderr, "parse: {}\n", model.error());
    return 1;
  }
  fmt::print("file {} bytes, {} sleeps\n", file.size(), plain ? "plain" : "precise");
  double worst = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = flash_once(file, *model, real);
    const double ratio = r.total_s / r.mandated_s;
    worst = std::max(worst, ratio);
    fmt::print(
        "run {}: total {:.3f} s, mandated waits {:.3f} s, slept {:.3f} s (overshoot {:.3f} s), host work {:.3f} s, "
        "{} transfers, ratio {:.4f}\n",
        i + 1, r.total_s, r.mandated_s, r.slept_s, r.slept_s - r.mandated_s, r.total_s - r.slept_s, r.reports, ratio);
  }
  fmt::print("worst ratio {:.4f} (target <= 1.01)\n", worst);
  return worst <= 1.01 ? 0 : 2;
}
