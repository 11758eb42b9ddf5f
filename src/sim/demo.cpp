/*
 * Builds a bus with one controller whose meters are computed from the clock at each monitor
 * answer. The source keeps a reference to `clock`, so the clock must outlive the controller.
 */
#include "sim/demo.hpp"

#include <cmath>

namespace sim {

DemoBus make_demo_bus(tv::Clock& clock, ModelFactory after_reset) {
  DemoBus demo;
  demo.bus = std::make_unique<Bus>(clock, 1);
  ControllerConfig config;
  config.after_reset = std::move(after_reset);
  demo.controller = std::make_shared<Controller>(config);
  // Levels drift slowly between about -40 dB and full scale, each channel out of step.
  demo.controller->set_meter_source([&clock] {
    const double t = std::chrono::duration<double>(clock.now()).count();
    Meters m;
    for (std::size_t i = 0; i < m.levels.size(); ++i) {
      // The level stays within -39.8 and -0.2 dB, so the word never exceeds 8388607.
      const double db = -20.0 + 19.8 * std::sin(t * (0.7 + 0.13 * static_cast<double>(i)) + static_cast<double>(i));
      m.levels[i] = static_cast<std::uint32_t>(8388607.0 * std::pow(10.0, db / 20.0));
    }
    // The exponent swings between 0 and -6 dB.
    m.comp = static_cast<std::int32_t>(2147483647.0 * std::pow(10.0, -(3.0 + 3.0 * std::sin(t * 0.5)) / 20.0));
    return m;
  });
  demo.controller_at = demo.bus->attach(demo.controller);
  return demo;
}

}  // namespace sim
