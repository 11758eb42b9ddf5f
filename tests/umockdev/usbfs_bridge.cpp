#include "usbfs_bridge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libusb.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "sim/descriptors.hpp"
#include "usbfs_device.hpp"

namespace umock {

namespace {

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

// Devices whose bridge is still there: a file may be opened while its bridge
// is going.
std::mutex& alive_mu() {
  static std::mutex mu;
  return mu;
}
std::set<BridgeDevice*>& alive() {
  static std::set<BridgeDevice*> devices;
  return devices;
}

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* dev = static_cast<BridgeDevice*>(user);
  return dev->bridge->handle_ioctl(*dev, client) ? TRUE : FALSE;
}

void on_file_opened(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* dev = static_cast<BridgeDevice*>(user);
  std::lock_guard<std::mutex> al(alive_mu());
  if (alive().count(dev)) dev->bridge->client_opened(*dev, client);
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
  {
    std::lock_guard<std::mutex> al(alive_mu());
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& dev : devices_) {
      alive().erase(dev.get());
      for (UMockdevIoctlClient* file : dev->files) g_object_unref(file);
      dev->files.clear();
    }
  }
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

std::uint8_t UsbfsBridge::add(std::shared_ptr<sim::DeviceModel> model, std::uint8_t port) {
  std::lock_guard<std::mutex> tl(process().mu);
  return add_locked(std::move(model), port);
}

std::uint8_t UsbfsBridge::add_locked(std::shared_ptr<sim::DeviceModel> model, std::uint8_t port) {
  auto dev = std::make_unique<BridgeDevice>();
  dev->bridge = this;
  dev->model = std::move(model);
  dev->address = process().allocate();
  if (port == 0) {
    std::set<std::uint8_t> used;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& d : devices_)
        if (!d->gone) used.insert(d->port);
    }
    port = dev->address;
    while (used.count(port)) port = static_cast<std::uint8_t>(port % 127 + 1);
  }
  dev->port = port;
  const std::string name = fmt::format("1-{}", dev->port);
  dev->devnode = fmt::format("/dev/bus/usb/{:03}/{:03}", kBus, dev->address);
  const usb::DeviceDescriptor dd = dev->model->device_descriptor();
  // The kernel's view of the configuration, and usbhid taking every HID
  // interface it can drive (hid_probe wants an interrupt IN endpoint in the
  // current, first, setting) before anyone can open the device.
  for (const usb::Interface& itf : dev->model->config_descriptor().interfaces) {
    if (itf.alt_settings.empty()) break;
    const usb::AltSetting& first = itf.alt_settings.front();
    dev->interfaces.insert(first.interface_number);
    for (const usb::AltSetting& alt : itf.alt_settings)
      for (std::uint8_t e = 0; e < alt.num_endpoints; ++e)
        dev->endpoint_iface[0x81u + e] = first.interface_number;  // as sim::config_descriptor_bytes numbers them
    if (first.interface_class == LIBUSB_CLASS_HID && first.num_endpoints > 0) {
      dev->usbhid_matches.insert(first.interface_number);
      dev->bound[first.interface_number] = Binding{kUsbhid, nullptr};
    }
  }

  // libusb reads `descriptors` as soon as the "add" uevent arrives, so it is
  // written before the device is announced.
  gchar* root = umockdev_testbed_get_root_dir(tb());
  const std::string root_dir = root;
  g_free(root);
  const std::string dir = fmt::format("{}/sys/devices/{}", root_dir, name);
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::vector<std::uint8_t> desc = sim::wire_descriptors(*dev->model);
  dev->descriptors_file = dir + "/descriptors";
  if (!g_file_set_contents(dev->descriptors_file.c_str(), reinterpret_cast<const gchar*>(desc.data()),
                           static_cast<gssize>(desc.size()), nullptr)) {
    throw std::runtime_error("cannot write descriptors");
  }

  // The preload library only redirects device nodes that exist in the testbed.
  const std::string node_file = std::string(root_dir) + dev->devnode;
  g_mkdir_with_parents(node_file.substr(0, node_file.rfind('/')).c_str(), 0755);
  if (!g_file_set_contents(node_file.c_str(), "", 0, nullptr)) throw std::runtime_error("cannot create device node");

  // The ioctl handler goes first too: the node must answer once it is listed.
  dev->handler = umockdev_ioctl_base_new();
  {
    std::lock_guard<std::mutex> al(alive_mu());
    alive().insert(dev.get());
  }
  g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), dev.get());
  g_signal_connect(dev->handler, "client-connected", G_CALLBACK(on_file_opened), dev.get());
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

BridgeDevice* UsbfsBridge::latest(std::uint8_t address) {
  BridgeDevice* out = nullptr;
  for (auto& d : devices_) {
    if (d->address == address) out = d.get();
  }
  if (out != nullptr) sweep_closed(*out);
  return out;
}

std::optional<std::uint8_t> UsbfsBridge::address_of(const sim::DeviceModel* model) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& d : devices_) {
    if (d->model.get() == model) return d->address;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> UsbfsBridge::sysfs_descriptors(std::uint8_t address) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (BridgeDevice* d = find(address)) path = d->descriptors_file;
  }
  gchar* text = nullptr;
  gsize len = 0;
  if (path.empty() || !g_file_get_contents(path.c_str(), &text, &len, nullptr)) return {};
  std::vector<std::uint8_t> out(text, text + len);
  g_free(text);
  return out;
}

void UsbfsBridge::schedule_leave(BridgeDevice& dev) {
  const std::uint8_t address = dev.address;
  post(std::chrono::steady_clock::now(), [this, address] { remove_locked(address); });
}

void UsbfsBridge::schedule_attach(std::chrono::milliseconds delay, std::shared_ptr<sim::DeviceModel> model,
                                  std::uint8_t port) {
  post(std::chrono::steady_clock::now() + delay, [this, model, port] { add_locked(model, port); });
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

}  // namespace umock
