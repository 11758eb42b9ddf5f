/*
 * Implements the backend interfaces directly on libusb. The backend makes contexts, a context
 * lists devices and a device opens handles; those three hold the same shared ContextRef, so a
 * handle may outlive the context object it came from. Descriptors are copied into the seam's own
 * types. Failures come back as libusb's negative codes with the output argument left alone, except
 * that shared_context() sets it to null.
 */
#include "usb/libusb_backend.hpp"

#include <fmt/format.h>
#include <libusb.h>

#include <mutex>
#include <utility>

#include "usb/platform.hpp"

namespace usb {
namespace {

// Owns one libusb_context. Devices and handles keep it alive, so libusb_exit
// runs only after the last of them is gone, whatever order callers drop them in.
class ContextRef {
 public:
  ContextRef(libusb_context* ctx, bool owned) : ctx_(ctx), owned_(owned) {}
  ContextRef(const ContextRef&) = delete;
  ContextRef& operator=(const ContextRef&) = delete;
  ~ContextRef() {
    if (owned_) libusb_exit(ctx_);
  }
  libusb_context* get() const { return ctx_; }

 private:
  libusb_context* ctx_;
  // True for contexts from new_context(), which end with libusb_exit; false for the shared one,
  // which is never exited.
  bool owned_;
};

class LibusbHandle final : public DeviceHandle {
 public:
  LibusbHandle(std::shared_ptr<ContextRef> ctx, libusb_device_handle* h) : ctx_(std::move(ctx)), h_(h) {}
  ~LibusbHandle() override { libusb_close(h_); }

  int get_string_descriptor_ascii(std::uint8_t index, unsigned char* data, int length) override {
    return libusb_get_string_descriptor_ascii(h_, index, data, length);
  }
  int claim_interface(int interface_number) override { return libusb_claim_interface(h_, interface_number); }
  int release_interface(int interface_number) override { return libusb_release_interface(h_, interface_number); }
  // Goes through the platform layer, not straight to libusb, because on macOS the request must be
  // refused with LIBUSB_ERROR_NOT_SUPPORTED. Link::open_filtered() uses the result to decide
  // whether a busy interface is fatal.
  int set_auto_detach_kernel_driver(int enable) override { return platform::set_auto_detach_kernel_driver(h_, enable); }
  int kernel_driver_active(int interface_number) override { return libusb_kernel_driver_active(h_, interface_number); }
  int control_transfer(std::uint8_t bm_request_type, std::uint8_t b_request, std::uint16_t w_value,
                       std::uint16_t w_index, unsigned char* data, std::uint16_t w_length,
                       unsigned int timeout_ms) override {
    return libusb_control_transfer(h_, bm_request_type, b_request, w_value, w_index, data, w_length, timeout_ms);
  }

 private:
  std::shared_ptr<ContextRef> ctx_;  // declared first: destroyed after the handle is closed
  libusb_device_handle* h_;
};

class LibusbDevice final : public Device {
 public:
  // Takes its own reference on `dev`.
  LibusbDevice(std::shared_ptr<ContextRef> ctx, libusb_device* dev)
      : ctx_(std::move(ctx)), dev_(libusb_ref_device(dev)) {}
  // Runs before ctx_ is dropped, so the device is released while its context still exists.
  ~LibusbDevice() override { libusb_unref_device(dev_); }

  int get_device_descriptor(DeviceDescriptor& out) override {
    libusb_device_descriptor d{};
    const int rc = libusb_get_device_descriptor(dev_, &d);
    if (rc < 0) return rc;
    out.vendor_id = d.idVendor;
    out.product_id = d.idProduct;
    out.i_manufacturer = d.iManufacturer;
    out.i_product = d.iProduct;
    out.i_serial = d.iSerialNumber;
    return 0;
  }

  int port_numbers(std::uint8_t* out, int len) override { return libusb_get_port_numbers(dev_, out, len); }

  // Copies libusb's nested arrays into vectors so that cfg can be freed here. Each alternate
  // setting carries the interface number, so an interface 1 with two settings becomes one
  // Interface holding two entries, both numbered 1.
  int get_active_config_descriptor(ConfigDescriptor& out) override {
    libusb_config_descriptor* cfg = nullptr;
    const int rc = libusb_get_active_config_descriptor(dev_, &cfg);
    if (rc < 0) return rc;
    out.interfaces.clear();
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      if (itf.altsetting == nullptr) break;
      Interface mapped;
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        mapped.alt_settings.push_back(AltSetting{alt.bInterfaceNumber, alt.bInterfaceClass, alt.bInterfaceSubClass,
                                                 alt.bInterfaceProtocol, alt.bNumEndpoints});
      }
      out.interfaces.push_back(std::move(mapped));
    }
    libusb_free_config_descriptor(cfg);
    return 0;
  }

  std::uint8_t bus_number() override { return libusb_get_bus_number(dev_); }
  std::uint8_t device_address() override { return libusb_get_device_address(dev_); }

  int open(std::unique_ptr<DeviceHandle>& out) override {
    libusb_device_handle* h = nullptr;
    const int rc = libusb_open(dev_, &h);
    if (rc < 0) return rc;
    // A null handle with a code of 0 leaves out as it was; Link::open_filtered() reports that case
    // as a missing device.
    if (h != nullptr) out = std::make_unique<LibusbHandle>(ctx_, h);
    return rc;
  }

 private:
  std::shared_ptr<ContextRef> ctx_;
  libusb_device* dev_;
};

class LibusbContext final : public Context {
 public:
  explicit LibusbContext(std::shared_ptr<ContextRef> ctx) : ctx_(std::move(ctx)) {}

  int get_device_list(std::vector<std::shared_ptr<Device>>& out) override {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_->get(), &list);
    if (n < 0) return static_cast<int>(n);
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) out.push_back(std::make_shared<LibusbDevice>(ctx_, list[i]));
    // The 1 drops the list's own reference on each device. The wrappers must exist by then, since
    // each takes its own reference in its constructor.
    libusb_free_device_list(list, 1);
    return 0;
  }

 private:
  std::shared_ptr<ContextRef> ctx_;
};

class LibusbBackend final : public Backend {
 public:
  int shared_context(Context*& out) override {
    // The one piece of process-wide state: created on first success, never
    // exited, so it outlives every static that might still hold a device.
    static std::mutex mu;
    static LibusbContext* shared = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    // The lock is held across libusb_init, so two first callers cannot both create a context.
    // After a failure shared stays null and the next call tries again.
    if (shared == nullptr) {
      libusb_context* ctx = nullptr;
      const int rc = libusb_init(&ctx);
      if (rc < 0) {
        out = nullptr;
        return rc;
      }
      shared = new LibusbContext(std::make_shared<ContextRef>(ctx, false));
    }
    out = shared;
    return 0;
  }

  int new_context(std::unique_ptr<Context>& out) override {
    libusb_context* ctx = nullptr;
    const int rc = libusb_init(&ctx);
    if (rc < 0) return rc;
    out = std::make_unique<LibusbContext>(std::make_shared<ContextRef>(ctx, true));
    return 0;
  }
};

}  // namespace

std::string libusb_version() {
  // The struct keyword is required: inside this namespace the bare name finds the function being
  // defined, not libusb's type. The rc suffix follows nano with no dot, so 1, 0, 26, 11724 and
  // "-rc1" give "1.0.26.11724-rc1".
  const struct libusb_version* v = libusb_get_version();
  return fmt::format("{}.{}.{}.{}{}", v->major, v->minor, v->micro, v->nano, v->rc);
}

std::unique_ptr<Backend> make_libusb_backend() {
  return std::make_unique<LibusbBackend>();
}

}  // namespace usb
