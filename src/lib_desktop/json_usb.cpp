#include "lib_desktop/json_usb.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

namespace app_lib {

namespace {

// A single-precision value written with the fewest digits that read back as
// the same float (-6.0206, not -6.020599842071533). Both steps ignore the
// locale: the window runs under the user's, where 1,5 is one and a half.
json f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  const std::string text = fmt::format("{}", v);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace

json encode(const usb::IfaceInfo& i) {
  return {{"number", i.number},
          {"class", i.class_},
          {"subclass", i.subclass},
          {"protocol", i.protocol},
          {"endpoints", i.endpoints}};
}

json encode(const usb::UsbDev& d) {
  return {{"bus", d.bus},
          {"address", d.address},
          {"vendor_id", d.vendor_id},
          {"product_id", d.product_id},
          {"manufacturer", d.manufacturer},
          {"product", d.product},
          {"serial", d.serial},
          {"interfaces", array_of(d.interfaces, encode)},
          {"hid_interface", or_null(d.hid_interface)},
          {"hid_control_only", d.hid_control_only}};
}

json encode(const MonitorData& m) {
  return {{"in_l", f32(m.in_l)},
          {"in_r", f32(m.in_r)},
          {"out_l", f32(m.out_l)},
          {"out_r", f32(m.out_r)},
          {"out_sub", f32(m.out_sub)},
          {"out_cen", f32(m.out_cen)},
          {"out_mon", f32(m.out_mon)},
          {"comp_reduction", f32(m.comp_reduction)},
          {"peak", m.peak}};
}

}  // namespace app_lib
