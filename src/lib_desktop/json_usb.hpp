#pragma once
// JSON encoders of the USB records; keys in declaration order.
#include "lib_desktop/json_encode.hpp"
#include "lib_desktop/monitor.hpp"
#include "usb/usb.hpp"

namespace app_lib {

json encode(const usb::IfaceInfo& i);
json encode(const usb::UsbDev& d);
json encode(const MonitorData& m);

}  // namespace app_lib
