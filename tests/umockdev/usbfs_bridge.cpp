#include "usbfs_bridge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace umock {

namespace {

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xff));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// One testbed for the whole process: libusb's process-wide context learns of
// arrivals and departures from this testbed's uevents, so it must stay the same
// for every bridge a test binary creates.
struct Process {
  std::mutex mu;  // every testbed call
  UMockdevTestbed* testbed = umockdev_testbed_new();
  std::uint8_t next = 2;
  std::set<std::uint8_t> in_use;  // addresses whose node still has a handler attached
  ~Process() { g_object_unref(testbed); }

  std::uint8_t allocate() {
    for (int tries = 0; tries < 126; ++tries) {
      const std::uint8_t a = next;
      next = next >= 127 ? 2 : static_cast<std::uint8_t>(next + 1);
      if (in_use.insert(a).second) return a;
    }
    throw std::runtime_error("no free USB address");
  }
};

Process& process() {
  static Process p;
  return p;
}

UMockdevTestbed* tb() {
  return process().testbed;
}

// The urb status a kernel would report for what the model answered.
int urb_status_for(int libusb_code) {
  switch (libusb_code) {
    case LIBUSB_ERROR_PIPE:
      return -EPIPE;
    case LIBUSB_ERROR_OVERFLOW:
      return -EOVERFLOW;
    case LIBUSB_ERROR_NO_DEVICE:
      return -ENODEV;
    default:
      return -EPROTO;
  }
}

}  // namespace

std::vector<std::uint8_t> wire_descriptors(const sim::DeviceModel& model) {
  const usb::DeviceDescriptor dd = model.device_descriptor();
  std::vector<std::uint8_t> out{18, LIBUSB_DT_DEVICE};
  put16(out, 0x0200);                    // bcdUSB
  out.insert(out.end(), {0, 0, 0, 64});  // class, subclass, protocol, bMaxPacketSize0
  put16(out, dd.vendor_id);
  put16(out, dd.product_id);
  put16(out, 0x0100);  // bcdDevice
  out.insert(out.end(), {dd.i_manufacturer, dd.i_product, dd.i_serial, 1});

  const usb::ConfigDescriptor cfg = model.config_descriptor();
  std::vector<std::uint8_t> body;
  std::uint8_t num_interfaces = 0;
  for (const usb::Interface& itf : cfg.interfaces) {
    if (itf.alt_settings.empty()) break;  // nothing on the wire stands for it
    ++num_interfaces;
    std::uint8_t alt_index = 0;
    for (const usb::AltSetting& alt : itf.alt_settings) {
      body.insert(body.end(), {9, LIBUSB_DT_INTERFACE, alt.interface_number, alt_index++, alt.num_endpoints,
                               alt.interface_class, alt.interface_subclass, alt.interface_protocol, 0});
      if (alt.interface_class == LIBUSB_CLASS_HID) {
        body.insert(body.end(), {9, LIBUSB_DT_HID, 0x11, 0x01, 0, 1, LIBUSB_DT_REPORT});
        put16(body, 64);
      }
      for (std::uint8_t e = 0; e < alt.num_endpoints; ++e) {
        body.insert(body.end(),
                    {7, LIBUSB_DT_ENDPOINT, static_cast<std::uint8_t>(0x81 + e), LIBUSB_TRANSFER_TYPE_INTERRUPT});
        put16(body, 64);
        body.push_back(1);
      }
    }
  }
  out.insert(out.end(), {9, LIBUSB_DT_CONFIG});
  put16(out, static_cast<std::uint16_t>(9 + body.size()));
  out.insert(out.end(), {num_interfaces, 1, 0, 0x80, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One URB the client submitted and has not reaped yet.
struct PendingUrb {
  UMockdevIoctlData* data = nullptr;  // our reference to the client's urb
  bool done = false;
  bool leave_after = false;  // the device leaves once this one is reaped
};

struct BridgeDevice : sim::BusPort {
  UsbfsBridge* bridge = nullptr;
  std::shared_ptr<sim::DeviceModel> model;
  std::uint8_t address = 0;
  std::string syspath;
  std::string devnode;
  UMockdevIoctlBase* handler = nullptr;
  bool gone = false;
  bool refuse_claims = false;
  std::optional<int> fail_next;
  std::set<unsigned> claimed;
  std::deque<PendingUrb> urbs;
  // Set while the model handles a transfer: what it asked for.
  bool leave_requested = false;

  void leave() override { leave_requested = true; }
  void attach_after(std::chrono::milliseconds delay, std::shared_ptr<sim::DeviceModel> next) override {
    bridge->schedule_attach(delay, std::move(next));
  }
};

namespace {

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* dev = static_cast<BridgeDevice*>(user);
  return dev->bridge->handle_ioctl(*dev, client) ? TRUE : FALSE;
}

// An answer to a standard GET_DESCRIPTOR, or nullopt when the model decides.
std::optional<sim::Transfer> standard_descriptor(const sim::DeviceModel& model, const sim::Setup& s) {
  if (s.bm_request_type != 0x80 || s.b_request != LIBUSB_REQUEST_GET_DESCRIPTOR) return std::nullopt;
  const std::uint8_t type = static_cast<std::uint8_t>(s.w_value >> 8);
  const std::uint8_t index = static_cast<std::uint8_t>(s.w_value & 0xff);
  sim::Transfer t;
  const std::vector<std::uint8_t> all = wire_descriptors(model);
  if (type == LIBUSB_DT_DEVICE) {
    t.in.assign(all.begin(), all.begin() + 18);
  } else if (type == LIBUSB_DT_CONFIG) {
    t.in.assign(all.begin() + 18, all.end());
  } else if (type == LIBUSB_DT_STRING && index == 0) {
    t.in = {4, LIBUSB_DT_STRING, 0x09, 0x04};  // English (US) only
  } else if (type == LIBUSB_DT_STRING) {
    const std::string text = model.string_descriptor(index);
    if (text.empty()) {
      t.status = LIBUSB_ERROR_PIPE;
      return t;
    }
    t.in = {static_cast<std::uint8_t>(std::min<std::size_t>(2 + 2 * text.size(), 254) & 0xfe), LIBUSB_DT_STRING};
    for (unsigned char c : text) {
      if (t.in.size() >= t.in[0]) break;
      t.in.push_back(c);  // test strings are ASCII
      t.in.push_back(0);
    }
  } else {
    t.status = LIBUSB_ERROR_PIPE;
    return t;
  }
  t.status = static_cast<int>(t.in.size());
  return t;
}

}  // namespace

UsbfsBridge::UsbfsBridge() {
  {
    std::lock_guard<std::mutex> tl(process().mu);
    tb();
  }
  scheduler_ = std::thread([this] { scheduler_loop(); });
}

UsbfsBridge::~UsbfsBridge() {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  scheduler_.join();
  std::lock_guard<std::mutex> tl(process().mu);
  for (auto& dev : devices_) {
    if (!dev->gone) remove_locked(dev->address);
    // Addresses are reused by later bridges, and a node keeps answering
    // through its old handler until that is detached.
    umockdev_testbed_detach_ioctl(tb(), dev->devnode.c_str(), nullptr);
    g_object_unref(dev->handler);
    std::lock_guard<std::mutex> lock(mu_);
    for (PendingUrb& u : dev->urbs) g_object_unref(u.data);
    dev->urbs.clear();
    process().in_use.erase(dev->address);
  }
}

std::uint8_t UsbfsBridge::add(std::shared_ptr<sim::DeviceModel> model) {
  std::lock_guard<std::mutex> tl(process().mu);
  return add_locked(std::move(model));
}

std::uint8_t UsbfsBridge::add_locked(std::shared_ptr<sim::DeviceModel> model) {
  auto dev = std::make_unique<BridgeDevice>();
  dev->bridge = this;
  dev->model = std::move(model);
  dev->address = process().allocate();
  const std::string name = fmt::format("1-{}", dev->address);
  dev->devnode = fmt::format("/dev/bus/usb/{:03}/{:03}", kBus, dev->address);
  const usb::DeviceDescriptor dd = dev->model->device_descriptor();

  // libusb reads `descriptors` as soon as the "add" uevent arrives, so it is
  // written before the device is announced.
  gchar* root = umockdev_testbed_get_root_dir(tb());
  const std::string root_dir = root;
  g_free(root);
  const std::string dir = fmt::format("{}/sys/devices/{}", root_dir, name);
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::vector<std::uint8_t> desc = wire_descriptors(*dev->model);
  if (!g_file_set_contents((dir + "/descriptors").c_str(), reinterpret_cast<const gchar*>(desc.data()),
                           static_cast<gssize>(desc.size()), nullptr)) {
    throw std::runtime_error("cannot write descriptors");
  }

  // The preload library only redirects device nodes that exist in the testbed.
  const std::string node_file = std::string(root_dir) + dev->devnode;
  g_mkdir_with_parents(node_file.substr(0, node_file.rfind('/')).c_str(), 0755);
  if (!g_file_set_contents(node_file.c_str(), "", 0, nullptr)) throw std::runtime_error("cannot create device node");

  // The ioctl handler goes first too: the node must answer once it is listed.
  dev->handler = umockdev_ioctl_base_new();
  g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), dev.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(tb(), dev->devnode.c_str(), dev->handler, &error)) {
    const std::string msg = error != nullptr ? error->message : "attach_ioctl failed";
    g_clear_error(&error);
    throw std::runtime_error(msg);
  }

  // Text attributes end in a newline, as the kernel writes them.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs attrs = {{"busnum", fmt::format("{}\n", kBus)},
                       {"devnum", fmt::format("{}\n", dev->address)},
                       {"idVendor", fmt::format("{:04x}\n", dd.vendor_id)},
                       {"idProduct", fmt::format("{:04x}\n", dd.product_id)},
                       {"bConfigurationValue", "1\n"},
                       {"bNumConfigurations", "1\n"},
                       {"speed", "12\n"},
                       {"dev", fmt::format("189:{}", (kBus - 1) * 128 + dev->address - 1)}};
  const Pairs props = {{"DEVNAME", dev->devnode},
                       {"DEVTYPE", "usb_device"},
                       {"BUSNUM", fmt::format("{:03}", kBus)},
                       {"DEVNUM", fmt::format("{:03}", dev->address)},
                       {"PRODUCT", fmt::format("{:x}/{:x}/100", dd.vendor_id, dd.product_id)}};
  auto argv = [](const Pairs& pairs) {
    std::vector<gchar*> out;
    for (const auto& [k, v] : pairs) {
      out.push_back(const_cast<gchar*>(k.c_str()));
      out.push_back(const_cast<gchar*>(v.c_str()));
    }
    out.push_back(nullptr);
    return out;
  };
  auto attr_argv = argv(attrs);
  auto prop_argv = argv(props);
  gchar* syspath = umockdev_testbed_add_devicev(tb(), "usb", name.c_str(), nullptr, attr_argv.data(), prop_argv.data());
  dev->syspath = syspath;
  g_free(syspath);

  const std::uint8_t address = dev->address;
  {
    std::lock_guard<std::mutex> lock(mu_);
    devices_.push_back(std::move(dev));
  }
  return address;
}

void UsbfsBridge::remove(std::uint8_t address) {
  std::lock_guard<std::mutex> tl(process().mu);
  remove_locked(address);
}

void UsbfsBridge::remove_locked(std::uint8_t address) {
  BridgeDevice* dev = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dev = find(address);
    if (dev == nullptr) return;
    dev->gone = true;
  }
  // This umockdev sends no "remove" uevent of its own, and libusb's device
  // list only forgets a device on one.
  umockdev_testbed_uevent(tb(), dev->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(tb(), dev->syspath.c_str());
}

BridgeDevice* UsbfsBridge::find(std::uint8_t address) {
  for (auto& d : devices_) {
    if (d->address == address && !d->gone) return d.get();
  }
  return nullptr;
}

void UsbfsBridge::fail_next_transfer(std::uint8_t address, int libusb_code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (BridgeDevice* d = find(address)) d->fail_next = libusb_code;
}

void UsbfsBridge::refuse_claims(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (BridgeDevice* d = find(address)) d->refuse_claims = true;
}

std::size_t UsbfsBridge::claimed_interfaces(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& d : devices_) {
    if (d->address == address) return d->claimed.size();
  }
  return 0;
}

std::size_t UsbfsBridge::pending_urbs(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& d : devices_) {
    if (d->address == address) return d->urbs.size();
  }
  return 0;
}

void UsbfsBridge::schedule_leave(BridgeDevice& dev) {
  const std::uint8_t address = dev.address;
  post(std::chrono::steady_clock::now(), [this, address] { remove_locked(address); });
}

void UsbfsBridge::schedule_attach(std::chrono::milliseconds delay, std::shared_ptr<sim::DeviceModel> model) {
  post(std::chrono::steady_clock::now() + delay, [this, model] { add_locked(model); });
}

void UsbfsBridge::post(std::chrono::steady_clock::time_point due, std::function<void()> run) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    jobs_.push_back(Job{due, std::move(run)});
  }
  jobs_cv_.notify_all();
}

void UsbfsBridge::scheduler_loop() {
  std::unique_lock<std::mutex> lock(jobs_mu_);
  while (!stopping_) {
    if (jobs_.empty()) {
      jobs_cv_.wait(lock);
      continue;
    }
    auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) { return a.due < b.due; });
    const auto due = next->due;  // copied: posts may move the vector while we wait
    if (std::chrono::steady_clock::now() < due) {
      jobs_cv_.wait_until(lock, due);
      continue;
    }
    Job job = std::move(*next);
    jobs_.erase(next);
    lock.unlock();
    {
      std::lock_guard<std::mutex> tl(process().mu);
      job.run();
    }
    lock.lock();
  }
}

bool UsbfsBridge::handle_ioctl(BridgeDevice& dev, void* client_ptr) {
  auto* client = static_cast<UMockdevIoctlClient*>(client_ptr);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;
  std::unique_lock<std::mutex> lock(mu_);

  auto fail = [&](int err) {
    umockdev_ioctl_client_complete(client, -1, err);
    return true;
  };

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
      if (caps == nullptr) break;
      const std::uint32_t none = 0;
      std::memcpy(caps->data, &none, sizeof none);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      if (dev.gone) return fail(ENODEV);
      UMockdevIoctlData* num = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
      if (num == nullptr) break;
      unsigned iface = 0;
      std::memcpy(&iface, num->data, sizeof iface);
      if (request == USBDEVFS_CLAIMINTERFACE) {
        if (dev.refuse_claims) return fail(EBUSY);
        dev.claimed.insert(iface);
      } else if (dev.claimed.erase(iface) == 0) {
        return fail(EINVAL);
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      return fail(ENODATA);  // no kernel driver bound to anything here
    case USBDEVFS_SUBMITURB: {
      if (dev.gone) return fail(ENODEV);
      UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
      if (urb_data == nullptr) break;
      auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
      if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) return fail(EINVAL);
      UMockdevIoctlData* buf_data = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                                static_cast<gsize>(urb->buffer_length), &error);
      if (buf_data == nullptr) break;
      urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
      std::uint8_t* buf = buf_data->data;
      sim::Setup s;
      s.bm_request_type = buf[0];
      s.b_request = buf[1];
      s.w_value = static_cast<std::uint16_t>(buf[2] | (buf[3] << 8));
      s.w_index = static_cast<std::uint16_t>(buf[4] | (buf[5] << 8));
      s.w_length = static_cast<std::uint16_t>(buf[6] | (buf[7] << 8));
      const std::size_t room = std::min<std::size_t>(s.w_length, static_cast<std::size_t>(urb->buffer_length) - 8);
      const bool in = (s.bm_request_type & 0x80) != 0;

      sim::Transfer t;
      dev.leave_requested = false;
      if (dev.fail_next) {
        t.status = *dev.fail_next;
        dev.fail_next.reset();
      } else if (auto std_answer = standard_descriptor(*dev.model, s)) {
        t = std::move(*std_answer);
      } else {
        const std::span<const std::uint8_t> out =
            in ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(buf + 8, room);
        t = dev.model->control(s, out, dev);
      }
      const bool leave = dev.leave_requested;
      dev.leave_requested = false;

      if (t.status == LIBUSB_ERROR_NO_DEVICE) {
        if (leave) schedule_leave(dev);  // an unplug in the middle of a transfer
        return fail(ENODEV);
      }
      PendingUrb pending{urb_data, false, leave};
      g_object_ref(urb_data);
      if (t.status != LIBUSB_ERROR_TIMEOUT) {
        pending.done = true;
        if (t.status < 0) {
          urb->status = urb_status_for(t.status);
          urb->actual_length = 0;
        } else if (in) {
          const std::size_t n = std::min(room, t.in.size());
          std::memcpy(buf + 8, t.in.data(), n);
          urb->status = 0;
          urb->actual_length = static_cast<int>(n);
        } else {
          urb->status = 0;
          urb->actual_length = std::min(t.status, static_cast<int>(room));
        }
      }
      // A time-out is a URB that never completes; libusb discards it.
      dev.urbs.push_back(pending);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_DISCARDURB: {
      unsigned long target = 0;
      std::memcpy(&target, arg->data, std::min<std::size_t>(sizeof target, static_cast<std::size_t>(arg->data_len)));
      for (PendingUrb& u : dev.urbs) {
        if (u.data->client_addr == target && !u.done) {
          auto* urb = reinterpret_cast<usbdevfs_urb*>(u.data->data);
          urb->status = -ENOENT;
          urb->actual_length = 0;
          u.done = true;
          umockdev_ioctl_client_complete(client, 0, 0);
          return true;
        }
      }
      return fail(EINVAL);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      auto it = std::find_if(dev.urbs.begin(), dev.urbs.end(), [](const PendingUrb& u) { return u.done; });
      if (it == dev.urbs.end()) return fail(dev.gone && dev.urbs.empty() ? ENODEV : EAGAIN);
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
      if (slot == nullptr) break;
      umockdev_ioctl_data_set_ptr(slot, 0, it->data);
      const bool leave = it->leave_after;
      g_object_unref(it->data);
      dev.urbs.erase(it);
      umockdev_ioctl_client_complete(client, 0, 0);
      if (leave) schedule_leave(dev);
      return true;
    }
    default:
      return fail(ENOTTY);
  }
  // A client address that could not be read.
  g_clear_error(&error);
  return fail(EFAULT);
}

}  // namespace umock
