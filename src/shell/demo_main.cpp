// tonvale-demo: the product's window on a simulated bus holding one
// controller, for a first look without hardware and for the page's tests.
// A reset controller comes back as a bootloader chip that takes a whole flash.
#include <memory>

#include "common/clock.hpp"
#include "shell/run.hpp"
#include "sim/boot_chip.hpp"
#include "sim/demo.hpp"

int main() {
  tv::SteadyClock clock;
  auto chips = std::make_shared<sim::BootChipFactory>();
  auto demo = sim::make_demo_bus(clock, sim::with_boot_chips(chips).after_reset);
  return app_lib::run_shell(*demo.bus, {.test_hooks = true});
}
