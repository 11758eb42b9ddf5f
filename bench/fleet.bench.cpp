// Fleet flashing on the simulated bus.
//
//   fleet_bench scale [N ...]   real time: N units of the 1 MiB file at once
//                               (default 1 8 16 32), each time against N = 1,
//                               and every chip's report pacing from the bus's
//                               transfer record
//   fleet_bench soak [flashes]  virtual time: rounds of 10 units, one in ten
//                               with a random fault; leaks and memory growth
#include "lib_desktop/fleet.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "mva/mva.hpp"
#include "mva_builder.hpp"
#include "sim/boot_chip.hpp"
#include "sim/bus.hpp"

namespace {

std::vector<std::uint8_t> bench_file() {
  // 1 MiB in all: 64 KiB FlashBoot area + Code image, Const and Config.
  return tvtest::MvaBuilder()
      .version(1)
      .code(0, 1024 * 1024 - 0x10000 - 64 * 1024 - 8 * 1024 - 64, {.flashboot_size = 0x2000})
      .constant(0x1F0000, 64 * 1024)
      .config(0x1FF000, 8 * 1024)
      .build();
}

// A failed enumeration comes back as an empty list, so the caller sees no units rather than an
// error.
std::vector<usb::UsbDev> devices(sim::Bus& bus) {
  usb::Context* ctx = nullptr;
  bus.shared_context(ctx);
  auto list = usb::enumerate(*ctx);
  return list ? *list : std::vector<usb::UsbDev>{};
}

struct ScaleRun {
  double seconds = 0;
  int failed = 0;
  double min_gap_ms = 1e9;  // shortest time from a chunk's data report to the chip's next transfer
  std::size_t chunks = 0;
};

ScaleRun scale_once(std::size_t n, const std::vector<std::uint8_t>& file, const mva::Mva& model) {
  tv::SteadyClock clock;
  sim::BootScript script;
  script.basic = {{{0x55, 0x55, 0x55, 0x55}, {}}};
  auto fb = sim::make_fleet_bus(clock, n, script);
  // Guards seen while the fleet runs, since transfers may be reported from more than one thread.
  // The loops after fleet.run read seen without it, so they must stay after the run has returned.
  std::mutex mu;
  // Per device, every transfer: (start, whether it was an output report).
  std::map<int, std::vector<std::pair<std::chrono::nanoseconds, bool>>> seen;
  ScaleRun run;
  fb.bus->add_observer([&](const sim::TransferEvent& ev, const sim::Transfer&) {
    std::lock_guard lock(mu);
    // One key per device: bus 1, address 5 gives 256 + 5 = 261. USB addresses stay below 128, so
    // they never spill into the bus bits. Request type 0x21 with request 0x09 is HID SET_REPORT,
    // an output from the host.
    seen[ev.bus << 8 | ev.address].emplace_back(ev.time,
                                                ev.setup.bm_request_type == 0x21 && ev.setup.b_request == 0x09);
  });
  app_lib::Env env{*fb.bus, clock, nullptr};
  app_lib::FleetFlash fleet(env, app_lib::fleet_units(devices(*fb.bus)));
  // The clock starts after the bus is built and the units are listed, so only the flashing itself
  // is timed.
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = fleet.run(file, model, {.allow_flashboot = true});
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A chunk is 16 data reports then the acknowledgement read; each of its
  // reports must be followed by at least the 5 ms pause before the next transfer.
  for (const auto& [dev, list] : seen) {
    // Index i looks for the read that closes a chunk: entry i must not be an output report and the
    // 16 entries before it must all be. With reports at 0 to 15 and a read at 16, the gaps run
    // from 0-1 up to 15-16, so the last report's pause is measured too. A read after fewer than 16
    // reports in a row is passed over.
    for (std::size_t i = 16; i < list.size(); ++i) {
      if (list[i].second) continue;
      bool chunk = true;
      for (std::size_t k = i - 16; k < i; ++k) chunk = chunk && list[k].second;
      if (!chunk) continue;
      ++run.chunks;
      for (std::size_t k = i - 16; k < i; ++k)
        run.min_gap_ms = std::min(run.min_gap_ms,
                                  std::chrono::duration<double, std::milli>(list[k + 1].first - list[k].first).count());
    }
  }
  for (const auto& o : out) {
    // A unit passes only if it has a report, its code was written and it ended in "application". A
    // unit with a report but the wrong ending has no error text, so its mode name is printed
    // instead.
    if (!o.report || !o.report->wrote_code || o.ended != "application") {
      ++run.failed;
      fmt::print(stderr, "unit {}: {}\n", o.key.port,
                 o.report ? std::string(app_lib::mode_name(o.ended)) : o.report.error());
    }
  }
  return run;
}

int scale(std::vector<std::size_t> ns) {
  if (ns.empty()) ns = {1, 8, 16, 32};
  const auto file = bench_file();
  auto model = mva::parse(file);
  if (!model) return 1;
  double one = 0;
  int bad = 0;
  for (std::size_t n : ns) {
    const ScaleRun r = scale_once(n, file, *model);
    // The first run serves as the baseline until a run with N = 1 replaces it. For "8 1 16", the 8
    // is compared with itself, and the 1 and 16 with the run of one.
    if (n == 1 || one == 0) one = r.seconds;
    fmt::print(
        "N={:<3} {:.2f} s  ratio vs N=1 {:.3f}  failed {}  {} chunks, shortest pause after a data report {:.3f} ms\n",
        n, r.seconds, r.seconds / one, r.failed, r.chunks, r.min_gap_ms);
    if (r.min_gap_ms < 5.0) ++bad;
    bad += r.failed;
  }
  return bad == 0 ? 0 : 2;
}

// Reads the resident size from the VmRSS line: the offset 6 skips the label, and atol skips the
// blanks and stops at the unit. Gives -1 if there is no such line.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Linux lists one directory entry per thread of the process, the calling thread included.
long threads() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int soak(int flashes) {
  const auto file = tvtest::MvaBuilder()
                        .version(1)
                        .code(0, 3 * 4096, {.flashboot_size = 0x300})
                        .constant(0x1F0000, 4096)
                        .config(0x1FF000, 600)
                        .build();
  auto model = mva::parse(file);
  if (!model) return 1;
  std::mt19937 rng(1234);
  constexpr int kUnits = 10;
  const long threads_before = threads();
  long rss_100 = -1, rss_end = -1;
  int done = 0, faulted = 0, unexpected = 0;
  std::map<std::string, int> kinds;
  int leaks = 0;
  // Runs whole rounds of ten, so a request for 25 flashes does 30.
  while (done < flashes) {
    tv::VirtualClock clock;
    std::vector<sim::BootScript> scripts(kUnits);
    std::vector<std::string> fault(kUnits);
    std::map<std::string, std::uint64_t> cancel_at;
    for (int k = 0; k < kUnits; ++k) {
      // The draw is made per unit, so a round can have no fault or several. The fixed seed repeats
      // the same sequence of faults on each run.
      if (rng() % 10 != 0) continue;
      static const char* const kFaults[] = {"transfer", "unplug", "ack", "cancel"};
      fault[k] = kFaults[rng() % 4];
      if (fault[k] == "transfer") scripts[k].fault = sim::BootScript::Fault{2 + rng() % 60, -1, false};
      if (fault[k] == "unplug") scripts[k].fault = sim::BootScript::Fault{2 + rng() % 60, 0, true};
      if (fault[k] == "ack") scripts[k].acks[rng() % 4] = sim::BootScript::Ack{std::uint8_t{0x00}, {}, {}};
      // The key must equal the port name the fleet reports, "1-1" for k = 0. Otherwise the cancel
      // never fires and the unit counts as an unexpected success.
      if (fault[k] == "cancel") cancel_at[fmt::format("1-{}", k + 1)] = 1 + rng() % 8;
    }
    auto fb = sim::make_fleet_bus(clock, scripts);
    app_lib::Env env{*fb.bus, clock, nullptr};
    app_lib::FleetFlash fleet(env, app_lib::fleet_units(devices(*fb.bus)));
    std::mutex mu;
    std::map<std::string, std::uint64_t> checks;
    fleet.on_cancel_check = [&](const app_lib::UnitKey& key) {
      std::lock_guard lock(mu);
      auto it = cancel_at.find(key.port);
      // Only units with a planned cancel are counted. Testing for equality cancels once: with 3
      // planned, the third check cancels and the fourth does not. The lock is held during cancel,
      // so cancel must not call this hook again on the same thread.
      if (it != cancel_at.end() && ++checks[key.port] == it->second) fleet.cancel(key.port);
    };
    const auto out = fleet.run(file, *model, {});
    for (int k = 0; k < kUnits; ++k) {
      const bool ok = out[static_cast<std::size_t>(k)].report.ok();
      if (!fault[k].empty()) {
        ++faulted;
        ++kinds[fault[k]];
      }
      // A unit without a fault must succeed and a unit with one must fail; either mismatch counts,
      // so a fault that never takes effect shows up here.
      if (ok != fault[k].empty()) {
        ++unexpected;
        fmt::print(stderr, "unit {} fault '{}': {}\n", k + 1, fault[k],
                   ok ? "succeeded" : out[static_cast<std::size_t>(k)].report.error());
      }
      ++done;
      if (done == 100) rss_100 = rss_kib();
    }
    // Read while the fleet object still exists, so handles, claims and contexts must be released
    // by the time run returns, not in the fleet's destructor.
    leaks += fb.bus->open_handles_total() + fb.bus->claimed_interfaces_total() + fb.bus->closed_while_claimed() +
             fb.bus->live_contexts() + fb.bus->contexts_ended_with_open_handles();
  }
  rss_end = rss_kib();
  // Counted after the loop, when the objects of the last round are already destroyed.
  const long thread_leak = threads() - threads_before;
  fmt::print(
      "{} unit flashes, {} with a fault (transfer {}, unplug {}, ack {}, cancel {}), {} unexpected outcomes\n"
      "leaked handles+claims+contexts {}, threads left over {}\n"
      "RSS at flash 100: {} KiB, at flash {}: {} KiB, growth {} KiB\n",
      done, faulted, kinds["transfer"], kinds["unplug"], kinds["ack"], kinds["cancel"], unexpected, leaks, thread_leak,
      rss_100, done, rss_end, rss_end - rss_100);
  // The growth limit is 5 * 1024 KiB, that is 5 MiB.
  return unexpected == 0 && leaks == 0 && thread_leak == 0 && rss_end - rss_100 < 5 * 1024 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "scale";
  // atoi gives 0 for text that is not a number, and max turns that into 1. Any mode other than
  // "soak" runs the scale test.
  if (mode == "soak") return soak(argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000);
  std::vector<std::size_t> ns;
  for (int i = 2; i < argc; ++i) ns.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))));
  return scale(ns);
}
