#include "sim/line.hpp"

#include <fmt/format.h>

#include "sim/sim_script.hpp"

namespace sim {

tv::Result<Line> make_line(tv::Clock& clock, const LineOptions& options) {
  Line line;
  if (!options.script_path.empty()) {
    TV_ASSIGN_OR_RETURN(line.script, load_boot_script(options.script_path));
  }
  // Units coming and going need the bus of several units, even for one.
  const bool changes = !line.script.arrivals.empty() || !line.script.removals.empty();
  if (options.controllers != 1 || changes) {
    line.fleet = make_fleet_bus(clock, options.controllers, line.script);
    for (std::size_t k = 0; k < line.fleet.chips.size(); ++k)
      line.unit_chips.emplace_back(line.fleet.ports[k], line.fleet.chips[k]);
    line.bus = line.fleet.bus.get();
  } else if (!options.script_path.empty()) {
    line.scripted = make_flash_bus(clock, line.script);
    line.chips = line.scripted.chips;
    line.bus = line.scripted.bus.get();
  } else {
    // The controller resets into a bootloader chip that can be flashed.
    line.chips = std::make_shared<BootChipFactory>();
    line.demo = make_demo_bus(clock, with_boot_chips(line.chips).after_reset);
    line.bus = line.demo.bus.get();
  }
  return line;
}

}  // namespace sim
