#pragma once
// What the command bodies run against: the USB stack, the clock and the
// channel through which events reach the page (or the terminal, or a test).
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/clock.hpp"
#include "usb/backend.hpp"

namespace app_lib {

using json = nlohmann::ordered_json;

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Sends the event to every window; a failure to deliver is ignored.
  virtual void emit(std::string_view event, const json& payload) = 0;
};

struct Env {
  usb::Backend& usb;
  tv::Clock& clock;
  Emitter* emitter = nullptr;  // may be null: nobody listens
};

}  // namespace app_lib
