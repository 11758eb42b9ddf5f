#pragma once
// The simulated line behind tonvale-cli --simulate and tonvale-demo: how many
// controllers sit on the bus and the script their bootloader chips follow,
// built one way for both programs.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "sim/boot_chip.hpp"
#include "sim/demo.hpp"

namespace sim {

struct LineOptions {
  // 1: one controller with moving meters; any other count: that many on
  // ports 1-1, 1-2, ... (serials KL-000001, ...); 0: an empty bus.
  std::size_t controllers = 1;
  // The bootloader chips' script (docs/sim-script.md); empty: none.
  std::string script_path;
};

struct Line {
  Bus* bus = nullptr;  // inside one of the three below
  DemoBus demo;
  FlashBus scripted;
  FleetBus fleet;
  BootScript script;  // as read (the default without a file)
  // One controller: the chips it resets into. Several: each unit's, by port path.
  std::shared_ptr<BootChipFactory> chips;
  std::vector<std::pair<std::string, std::shared_ptr<BootChipFactory>>> unit_chips;
};

// The script file is read like any path from outside: a regular file only,
// opened without blocking, with a size cap. Errors name the file.
tv::Result<Line> make_line(tv::Clock& clock, const LineOptions& options);

}  // namespace sim
