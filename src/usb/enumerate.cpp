/*
 * Reads what can be learned about attached USB devices and keeps those of the supported family.
 * enumerate() takes the context's device list, runs describe() on each entry and filters by ids.
 * describe() needs only the device descriptor to succeed; strings, interfaces and ports are filled
 * in as far as the device lets them.
 */
#include <libusb.h>

#include "common/text.hpp"
#include "usb/usb.hpp"

namespace usb {
namespace {

std::string read_string(DeviceHandle* handle, std::uint8_t index) {
  if (handle == nullptr || index == 0) return {};
  unsigned char buf[255] = {};
  int n = handle->get_string_descriptor_ascii(index, buf, sizeof buf);
  if (n < 0) return {};
  auto len = static_cast<std::size_t>(n) > sizeof buf ? sizeof buf : static_cast<std::size_t>(n);
  // The device's bytes as they are, control characters and NULs included:
  // whoever prints them for a human escapes them (tv::printable).
  std::string text(reinterpret_cast<const char*>(buf), len);
  if (!tv::valid_utf8(text)) return {};
  return text;
}

}  // namespace

bool is_family(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == kSdkVendor || (vendor_id == kBootVendor && product_id == kBootProduct);
}

bool is_boot(const UsbDev& d) {
  return d.vendor_id == kBootVendor && d.product_id == kBootProduct;
}

std::optional<UsbDev> describe(Device& dev) {
  DeviceDescriptor desc;
  if (dev.get_device_descriptor(desc) < 0) return std::nullopt;

  UsbDev out;
  out.vendor_id = desc.vendor_id;
  out.product_id = desc.product_id;

  std::unique_ptr<DeviceHandle> handle;
  // Opening is needed only for the strings. When it fails, the handle stays null, read_string()
  // gives empty strings, and the rest is still filled in.
  if (dev.open(handle) < 0) handle.reset();
  out.manufacturer = read_string(handle.get(), desc.i_manufacturer);
  out.product = read_string(handle.get(), desc.i_product);
  out.serial = read_string(handle.get(), desc.i_serial);

  ConfigDescriptor config;
  if (dev.get_active_config_descriptor(config) == 0) {
    for (const auto& iface : config.interfaces) {
      if (iface.alt_settings.empty()) break;
      const std::uint8_t number = iface.alt_settings.front().interface_number;
      for (const auto& alt : iface.alt_settings) {
        out.interfaces.push_back(
            IfaceInfo{number, alt.interface_class, alt.interface_subclass, alt.interface_protocol, alt.num_endpoints});
      }
    }
  }
  // The first HID entry wins. With interface 0 of another class and interface 1 HID with no
  // endpoints, hid_interface is 1 and hid_control_only is true. Without a HID entry hid_interface
  // stays unset, and a link falls back to interface 0.
  for (const auto& info : out.interfaces) {
    if (info.class_ == LIBUSB_CLASS_HID) {
      out.hid_interface = info.number;
      out.hid_control_only = info.endpoints == 0;
      break;
    }
  }

  out.bus = dev.bus_number();
  out.address = dev.device_address();
  std::uint8_t ports[7] = {};  // USB 3 allows at most 7 tiers
  if (const int n = dev.port_numbers(ports, 7); n > 0) out.port_numbers.assign(ports, ports + n);
  handle.reset();  // no interface was claimed on it
  return out;
}

tv::Result<std::vector<UsbDev>> enumerate(Context& ctx) {
  std::vector<std::shared_ptr<Device>> list;
  int rc = ctx.get_device_list(list);
  if (rc < 0) return tv::err(tv::ErrorKind::Usb, error_text(rc), rc);
  std::vector<UsbDev> found;
  for (const auto& dev : list) {
    auto d = describe(*dev);
    // A device with an unreadable descriptor is skipped; one that could not be opened still
    // counts, with empty strings.
    if (d && is_family(d->vendor_id, d->product_id)) found.push_back(std::move(*d));
  }
  return found;
}

}  // namespace usb
