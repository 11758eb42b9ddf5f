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
  json j;
  j["number"] = i.number;
  j["class"] = i.class_;
  j["subclass"] = i.subclass;
  j["protocol"] = i.protocol;
  j["endpoints"] = i.endpoints;
  return j;
}

json encode(const usb::UsbDev& d) {
  json j;
  j["bus"] = d.bus;
  j["address"] = d.address;
  j["vendor_id"] = d.vendor_id;
  j["product_id"] = d.product_id;
  j["manufacturer"] = d.manufacturer;
  j["product"] = d.product;
  j["serial"] = d.serial;
  json ifaces = json::array();
  for (const auto& i : d.interfaces) ifaces.push_back(encode(i));
  j["interfaces"] = std::move(ifaces);
  j["hid_interface"] = d.hid_interface ? json(*d.hid_interface) : json(nullptr);
  j["hid_control_only"] = d.hid_control_only;
  return j;
}

json encode(const MonitorData& m) {
  json j;
  j["in_l"] = f32(m.in_l);
  j["in_r"] = f32(m.in_r);
  j["out_l"] = f32(m.out_l);
  j["out_r"] = f32(m.out_r);
  j["out_sub"] = f32(m.out_sub);
  j["out_cen"] = f32(m.out_cen);
  j["out_mon"] = f32(m.out_mon);
  j["comp_reduction"] = f32(m.comp_reduction);
  j["peak"] = m.peak;
  return j;
}

}  // namespace app_lib
