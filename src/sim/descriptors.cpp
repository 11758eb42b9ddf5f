/*
 * Turns a model's descriptor structs and texts into the bytes a USB host reads. A GET_DESCRIPTOR
 * request enters at standard_descriptor, which picks the serialiser by descriptor type and sends
 * the result back as a transfer; wire_descriptors joins the device and configuration bytes without
 * any request. An empty byte vector means there is no such descriptor and becomes a stall. Nothing
 * is kept between calls, so each answer reflects what the model returns at that moment.
 */
#include "sim/descriptors.hpp"

#include <libusb.h>

#include <algorithm>
#include <string>

namespace sim {

namespace {

// USB sends 16-bit values low byte first: 0x0409 goes out as 09 04.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xFF));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// UTF-8 text to UTF-16 code units; malformed bytes become U+FFFD.
std::vector<std::uint16_t> utf16(const std::string& s) {
  std::vector<std::uint16_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC. A sequence cut short by the end of
      // the text fails the length test instead, so `cp` stays 0xFFFD and only one byte is
      // consumed.
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
      // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> device_descriptor_bytes(const usb::DeviceDescriptor& d) {
  // Built as a fixed array: GCC 12 at -O3 misreads a chain of vector inserts here.
  const auto lo = [](std::uint16_t x) { return static_cast<std::uint8_t>(x & 0xFF); };
  const auto hi = [](std::uint16_t x) { return static_cast<std::uint8_t>(x >> 8); };
  // The first byte is the descriptor's own length and must match the array size. A string index of
  // 0 tells the host that the device has no such text.
  const std::uint8_t raw[18] = {18,
                                LIBUSB_DT_DEVICE,
                                0x00,  // bcdUSB 2.00
                                0x02,
                                0,  // class, subclass, protocol: per interface
                                0,
                                0,
                                64,  // bMaxPacketSize0
                                lo(d.vendor_id),
                                hi(d.vendor_id),
                                lo(d.product_id),
                                hi(d.product_id),
                                0x00,  // bcdDevice 1.00
                                0x01,
                                d.i_manufacturer,
                                d.i_product,
                                d.i_serial,
                                1};  // bNumConfigurations
  return std::vector<std::uint8_t>(std::begin(raw), std::end(raw));
}

std::vector<std::uint8_t> config_descriptor_bytes(const usb::ConfigDescriptor& c) {
  std::vector<std::uint8_t> body;
  std::uint8_t num_interfaces = 0;
  for (const auto& iface : c.interfaces) {
    if (iface.alt_settings.empty()) break;  // nothing on the wire stands for it
    ++num_interfaces;
    // Every alternate setting carries its interface's number.
    const std::uint8_t number = iface.alt_settings.front().interface_number;
    std::uint8_t alt_no = 0;
    for (const auto& alt : iface.alt_settings) {
      // Alternate settings are numbered by their position in the list, from 0 again for each
      // interface. The final 0 means the interface has no name string.
      body.insert(body.end(), {9, LIBUSB_DT_INTERFACE, number, alt_no++, alt.num_endpoints, alt.interface_class,
                               alt.interface_subclass, alt.interface_protocol, 0});
      if (alt.interface_class == LIBUSB_CLASS_HID) {
        // HID 1.11, one report descriptor.
        body.insert(body.end(), {9, LIBUSB_DT_HID, 0x11, 0x01, 0, 1, LIBUSB_DT_REPORT});
        put16(body, 64);
      }
      // Endpoints follow their own alternate setting, since a host assigns each one to the
      // interface descriptor before it. Bit 7 of the address marks IN, so two endpoints become
      // 0x81 and 0x82.
      for (std::uint8_t e = 0; e < alt.num_endpoints; ++e) {
        body.insert(body.end(),
                    {7, LIBUSB_DT_ENDPOINT, static_cast<std::uint8_t>(0x81 + e), LIBUSB_TRANSFER_TYPE_INTERRUPT});
        put16(body, 64);
        body.push_back(1);
      }
    }
  }
  // The total counts this 9-byte header too, so it can only be filled in once the body is
  // complete. One HID interface without endpoints gives 9 + 9 + 9 = 27.
  const auto total = static_cast<std::uint16_t>(9 + body.size());
  const std::uint8_t head[9] = {9,
                                LIBUSB_DT_CONFIG,
                                static_cast<std::uint8_t>(total & 0xFF),
                                static_cast<std::uint8_t>(total >> 8),
                                num_interfaces,
                                1,     // bConfigurationValue
                                0,     // iConfiguration
                                0x80,  // bus-powered
                                50};   // 100 mA
  std::vector<std::uint8_t> v(9 + body.size());
  std::copy(std::begin(head), std::end(head), v.begin());
  std::copy(body.begin(), body.end(), v.begin() + 9);
  return v;
}

std::vector<std::uint8_t> string_descriptor_bytes(const DeviceModel& model, std::uint8_t index) {
  if (index == 0) return {4, LIBUSB_DT_STRING, 0x09, 0x04};
  const std::string text = model.string_descriptor(index);
  if (text.empty()) return {};
  auto units = utf16(text);
  // The length field is one byte and counts its two header bytes: 126 units give 254, while 127
  // would give 256 and wrap to 0.
  if (units.size() > 126) units.resize(126);
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>(2 + 2 * units.size()), LIBUSB_DT_STRING};
  for (auto u : units) put16(v, u);
  return v;
}

std::vector<std::uint8_t> wire_descriptors(const DeviceModel& model) {
  std::vector<std::uint8_t> out = device_descriptor_bytes(model.device_descriptor());
  const std::vector<std::uint8_t> config = config_descriptor_bytes(model.config_descriptor());
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

std::optional<Transfer> standard_descriptor(const DeviceModel& model, const Setup& s) {
  // 0x80 is a standard IN request to the device itself. A request to an interface, such as 0x81
  // for the HID report descriptor, falls through to the model.
  if (s.bm_request_type != 0x80 || s.b_request != LIBUSB_REQUEST_GET_DESCRIPTOR) return std::nullopt;
  const auto type = static_cast<std::uint8_t>(s.w_value >> 8);
  const auto index = static_cast<std::uint8_t>(s.w_value & 0xFF);
  std::vector<std::uint8_t> bytes;
  if (type == LIBUSB_DT_DEVICE) bytes = device_descriptor_bytes(model.device_descriptor());
  // One configuration: any other index stalls, as on a real device.
  if (type == LIBUSB_DT_CONFIG && index == 0) bytes = config_descriptor_bytes(model.config_descriptor());
  if (type == LIBUSB_DT_STRING) bytes = string_descriptor_bytes(model, index);
  // Unhandled types, a configuration index above 0 and missing strings all end here.
  if (bytes.empty()) return Transfer{LIBUSB_ERROR_PIPE, {}};
  // Braced initialisers run left to right, so the size is read before `bytes` is moved away.
  return Transfer{static_cast<int>(bytes.size()), std::move(bytes)};
}

}  // namespace sim
