#pragma once
// A simulated bus holding one controller with moving meters: for a first look
// without hardware (tonvale-cli --simulate, the demo window).
#include <memory>

#include "common/clock.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace sim {

struct DemoBus {
  std::unique_ptr<Bus> bus;
  std::shared_ptr<Controller> controller;
  DeviceRef controller_at;
};

// `after_reset` chooses the bootloader model that appears after a reset (empty: the basic one).
DemoBus make_demo_bus(tv::Clock& clock, ModelFactory after_reset = {});

}  // namespace sim
