#pragma once
// JSON encoders of the USB records; keys in declaration order.
#include <nlohmann/json.hpp>

#include "lib_desktop/monitor.hpp"
#include "usb/usb.hpp"

namespace app_lib {

using json = nlohmann::ordered_json;

json encode(const usb::IfaceInfo& i);
json encode(const usb::UsbDev& d);
json encode(const MonitorData& m);

}  // namespace app_lib
