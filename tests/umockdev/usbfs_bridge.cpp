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
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "sim/descriptors.hpp"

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

constexpr const char* kUsbfs = "usbfs";
constexpr const char* kUsbhid = "usbhid";
// usbfs keeps each file's claims in one unsigned long.
constexpr unsigned kMaxInterfaces = 8 * sizeof(unsigned long);

}  // namespace

// One URB a file submitted and has not reaped yet.
struct PendingUrb {
  UMockdevIoctlData* data = nullptr;  // our reference to the client's urb
  void* file = nullptr;               // the open file that submitted it
  bool done = false;
  bool leave_after = false;  // the device leaves once this one is reaped
};

// What holds an interface: a kernel driver, or usbfs on behalf of one open file.
struct Binding {
  std::string driver;
  void* file = nullptr;  // with usbfs: the file that claimed it; null for a program outside the test
};

struct BridgeDevice : sim::BusPort {
  UsbfsBridge* bridge = nullptr;
  std::shared_ptr<sim::DeviceModel> model;
  std::uint8_t address = 0;
  std::uint8_t port = 0;
  std::string syspath;
  std::string devnode;
  std::string descriptors_file;  // in the testbed's sysfs
  UMockdevIoctlBase* handler = nullptr;
  bool gone = false;
  bool refuse_detach = false;
  std::optional<int> fail_next;
  std::set<unsigned> interfaces;                // interface numbers of the configuration
  std::set<unsigned> usbhid_matches;            // HID, with an interrupt IN endpoint in the first setting
  std::map<unsigned, unsigned> endpoint_iface;  // endpoint address -> interface number
  std::map<unsigned, Binding> bound;            // interface -> what holds it
  int detaches = 0;
  int reattaches = 0;
  std::set<UMockdevIoctlClient*> files;  // open files, referenced until they close
  std::deque<PendingUrb> urbs;
  // Set while the model handles a transfer: what it asked for.
  bool leave_requested = false;

  void leave() override { leave_requested = true; }
  void attach_after(std::chrono::milliseconds delay, std::shared_ptr<sim::DeviceModel> next) override {
    bridge->schedule_attach(delay, std::move(next), port);
  }
};

namespace {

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

// claimintf(): an interface nobody holds becomes this file's.
int claim(BridgeDevice& dev, void* file, unsigned iface) {
  if (iface >= kMaxInterfaces) return EINVAL;
  auto it = dev.bound.find(iface);
  if (it != dev.bound.end() && it->second.driver == kUsbfs && it->second.file == file) return 0;
  if (!dev.interfaces.count(iface)) return ENOENT;
  if (it != dev.bound.end()) return EBUSY;
  dev.bound[iface] = Binding{kUsbfs, file};
  return 0;
}

// check_ctrlrecip(): a standard or class request addressed to an interface (or
// one of its endpoints) claims that interface for the file first.
int check_ctrlrecip(BridgeDevice& dev, void* file, const sim::Setup& s) {
  if ((s.bm_request_type & 0x60) == LIBUSB_REQUEST_TYPE_VENDOR) return 0;
  const unsigned index = s.w_index & 0xff;
  switch (s.bm_request_type & 0x1f) {
    case LIBUSB_RECIPIENT_INTERFACE:
      return claim(dev, file, index);
    case LIBUSB_RECIPIENT_ENDPOINT: {
      if ((index & ~0x80u) == 0) return 0;
      auto it = dev.endpoint_iface.find(index);
      return it == dev.endpoint_iface.end() ? ENOENT : claim(dev, file, it->second);
    }
    default:
      return 0;
  }
}

bool is_kernel_driver(const Binding& b) {
  return b.driver != kUsbfs;
}

// usb_driver_release_interface(): nothing holds the interface afterwards; a
// usbfs holder loses its claim. No other driver is bound in its place.
void unbind(BridgeDevice& dev, unsigned iface) {
  auto it = dev.bound.find(iface);
  if (it == dev.bound.end()) return;
  if (is_kernel_driver(it->second)) ++dev.detaches;
  dev.bound.erase(it);
}

// device_attach(): 1 when a driver took the interface, 0 when none wants it.
int probe(BridgeDevice& dev, unsigned iface) {
  if (!dev.usbhid_matches.count(iface)) return 0;
  dev.bound[iface] = Binding{kUsbhid, nullptr};
  return 1;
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

void UsbfsBridge::fail_next_transfer(std::uint8_t address, int libusb_code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (BridgeDevice* d = find(address)) d->fail_next = libusb_code;
}

void UsbfsBridge::hold_elsewhere(std::uint8_t address, unsigned iface) {
  std::lock_guard<std::mutex> lock(mu_);
  if (BridgeDevice* d = find(address)) d->bound[iface] = Binding{kUsbfs, nullptr};
}

void UsbfsBridge::refuse_detach(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (BridgeDevice* d = find(address)) d->refuse_detach = true;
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

std::string UsbfsBridge::driver(std::uint8_t address, unsigned iface) {
  std::lock_guard<std::mutex> lock(mu_);
  BridgeDevice* d = latest(address);
  if (d == nullptr) return {};
  auto it = d->bound.find(iface);
  return it == d->bound.end() ? std::string() : it->second.driver;
}

int UsbfsBridge::detaches(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  BridgeDevice* d = latest(address);
  return d == nullptr ? 0 : d->detaches;
}

int UsbfsBridge::reattaches(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  BridgeDevice* d = latest(address);
  return d == nullptr ? 0 : d->reattaches;
}

std::size_t UsbfsBridge::claimed_interfaces(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  BridgeDevice* d = latest(address);
  if (d == nullptr) return 0;
  return static_cast<std::size_t>(std::count_if(d->bound.begin(), d->bound.end(), [](const auto& b) {
    return b.second.driver == kUsbfs && b.second.file != nullptr;
  }));
}

std::size_t UsbfsBridge::pending_urbs(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  BridgeDevice* d = latest(address);
  return d == nullptr ? 0 : d->urbs.size();
}

void UsbfsBridge::client_opened(BridgeDevice& dev, void* client_ptr) {
  auto* file = static_cast<UMockdevIoctlClient*>(client_ptr);
  std::lock_guard<std::mutex> lock(mu_);
  if (dev.files.insert(file).second) g_object_ref(file);
}

// usbdev_release(): a closed file's claims go, and no driver comes back. The
// testbed tells of a close only through the client's state, so closed files
// are found when the device is next looked at.
void UsbfsBridge::sweep_closed(BridgeDevice& dev) {
  for (auto f = dev.files.begin(); f != dev.files.end();) {
    UMockdevIoctlClient* file = *f;
    if (umockdev_ioctl_client_get_connected(file)) {
      ++f;
      continue;
    }
    std::erase_if(dev.bound, [&](const auto& b) { return b.second.driver == kUsbfs && b.second.file == file; });
    for (auto u = dev.urbs.begin(); u != dev.urbs.end();) {
      if (u->file == file) {
        g_object_unref(u->data);
        u = dev.urbs.erase(u);
      } else {
        ++u;
      }
    }
    g_object_unref(file);
    f = dev.files.erase(f);
  }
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

bool UsbfsBridge::handle_ioctl(BridgeDevice& dev, void* client_ptr) {
  auto* client = static_cast<UMockdevIoctlClient*>(client_ptr);
  void* const file = client;  // one client per open file of the node
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  sweep_closed(dev);

  auto fail = [&](int err) {
    umockdev_ioctl_client_complete(client, -1, err);
    return true;
  };
  auto done = [&](long result) {
    umockdev_ioctl_client_complete(client, result, 0);
    return true;
  };
  // Reaping still works after an unplug; nothing else does.
  if (dev.gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) return fail(ENODEV);

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
      if (caps == nullptr) break;
      const std::uint32_t none = 0;
      std::memcpy(caps->data, &none, sizeof none);
      return done(0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* num = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
      if (num == nullptr) break;
      unsigned iface = 0;
      std::memcpy(&iface, num->data, sizeof iface);
      if (request == USBDEVFS_CLAIMINTERFACE) {
        const int e = claim(dev, file, iface);
        return e != 0 ? fail(e) : done(0);
      }
      // releaseintf()
      if (iface >= kMaxInterfaces) return fail(EINVAL);
      if (!dev.interfaces.count(iface)) return fail(ENOENT);
      auto it = dev.bound.find(iface);
      if (it == dev.bound.end() || it->second.driver != kUsbfs || it->second.file != file) return fail(EINVAL);
      dev.bound.erase(it);
      return done(0);
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error);
      if (d == nullptr) break;
      auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      auto it = dev.bound.find(gd->interface);
      if (!dev.interfaces.count(gd->interface) || it == dev.bound.end()) return fail(ENODATA);
      std::memset(gd->driver, 0, sizeof gd->driver);
      std::memcpy(gd->driver, it->second.driver.data(), std::min(it->second.driver.size(), sizeof gd->driver - 1));
      return done(0);
    }
    case USBDEVFS_IOCTL: {
      // proc_ioctl(): DISCONNECT and CONNECT of the interface's kernel driver.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &error);
      if (d == nullptr) break;
      const auto* ctl = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
      if (ctl->ifno < 0 || !dev.interfaces.count(static_cast<unsigned>(ctl->ifno))) return fail(EINVAL);
      const auto iface = static_cast<unsigned>(ctl->ifno);
      auto it = dev.bound.find(iface);
      switch (static_cast<unsigned>(ctl->ioctl_code)) {
        case USBDEVFS_DISCONNECT:
          if (it == dev.bound.end()) return fail(ENODATA);
          if (dev.refuse_detach && is_kernel_driver(it->second)) return fail(EBUSY);
          unbind(dev, iface);
          return done(0);
        case USBDEVFS_CONNECT: {
          if (it != dev.bound.end()) return fail(EBUSY);
          const int bound = probe(dev, iface);
          dev.reattaches += bound;
          return done(bound);
        }
        default:
          return fail(ENOTTY);  // usbhid takes no ioctls through usbfs
      }
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      // proc_disconnect_claim(): detach whatever holds the interface, unless
      // the flags say to keep it, then claim it for this file.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), &error);
      if (d == nullptr) break;
      const auto* dc = reinterpret_cast<const usbdevfs_disconnect_claim*>(d->data);
      if (!dev.interfaces.count(dc->interface)) return fail(EINVAL);
      if (auto it = dev.bound.find(dc->interface); it != dev.bound.end()) {
        const std::string name(dc->driver, strnlen(dc->driver, sizeof dc->driver));
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && name != it->second.driver) return fail(EBUSY);
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && name == it->second.driver) return fail(EBUSY);
        if (dev.refuse_detach && is_kernel_driver(it->second)) return fail(EBUSY);
        unbind(dev, dc->interface);
      }
      const int e = claim(dev, file, dc->interface);
      return e != 0 ? fail(e) : done(0);
    }
    case USBDEVFS_SUBMITURB: {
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
      if (const int e = check_ctrlrecip(dev, file, s); e != 0) return fail(e);
      const std::size_t room = std::min<std::size_t>(s.w_length, static_cast<std::size_t>(urb->buffer_length) - 8);
      const bool in = (s.bm_request_type & 0x80) != 0;

      sim::Transfer t;
      dev.leave_requested = false;
      if (dev.fail_next) {
        t.status = *dev.fail_next;
        dev.fail_next.reset();
      } else if (auto std_answer = sim::standard_descriptor(*dev.model, s)) {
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
      PendingUrb pending{urb_data, file, false, leave};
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
      return done(0);
    }
    case USBDEVFS_DISCARDURB: {
      unsigned long target = 0;
      std::memcpy(&target, arg->data, std::min<std::size_t>(sizeof target, static_cast<std::size_t>(arg->data_len)));
      for (PendingUrb& u : dev.urbs) {
        if (u.file == file && u.data->client_addr == target && !u.done) {
          auto* urb = reinterpret_cast<usbdevfs_urb*>(u.data->data);
          urb->status = -ENOENT;
          urb->actual_length = 0;
          u.done = true;
          return done(0);
        }
      }
      return fail(EINVAL);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      auto mine = [&](const PendingUrb& u) { return u.file == file; };
      auto it = std::find_if(dev.urbs.begin(), dev.urbs.end(), [&](const PendingUrb& u) { return mine(u) && u.done; });
      if (it == dev.urbs.end())
        return fail(dev.gone && std::none_of(dev.urbs.begin(), dev.urbs.end(), mine) ? ENODEV : EAGAIN);
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
      if (slot == nullptr) break;
      umockdev_ioctl_data_set_ptr(slot, 0, it->data);
      const bool leave = it->leave_after;
      g_object_unref(it->data);
      dev.urbs.erase(it);
      done(0);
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
