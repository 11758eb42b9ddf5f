// The emulated usbfs node of a bridge device, after the kernel's
// drivers/usb/core/devio.c: the ioctls libusb sends, the claims of each open
// file, the URBs it submits and reaps, and what a test may ask about them.
#include <fcntl.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "sim/descriptors.hpp"
#include "usbfs_bridge.hpp"
#include "usbfs_device.hpp"

namespace umock {

namespace {

// The urb status a kernel would report for what the model answered.
int urb_status_for(int libusb_code) {
  switch (libusb_code) {
    case LIBUSB_ERROR_PIPE:
      return -EPIPE;
    case LIBUSB_ERROR_OVERFLOW:
      return -EOVERFLOW;
    case LIBUSB_ERROR_NO_DEVICE:
      return -ENODEV;
    // Any other failure, LIBUSB_ERROR_IO for one, is reported as a protocol error.
    default:
      return -EPROTO;
  }
}

// claimintf(): an interface nobody holds becomes this file's.
int claim(BridgeDevice& dev, void* file, unsigned iface) {
  // Errors are positive errno values, ready for fail(). The order of the tests matters: a file
  // that claims its own interface again gets 0 before the EBUSY test can see that claim. A holder
  // outside the test has a null file, so it does not match a real client and yields EBUSY.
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
  // Bits 5 and 6 hold the request type and the low five bits the recipient. For 0xA1, 0xA1 & 0x60
  // is 0x20 (class) and 0xA1 & 0x1f is 1 (interface), so w_index 0x0002 claims interface 2, or
  // fails with EBUSY while usbhid holds it. Vendor requests need no claim.
  if ((s.bm_request_type & 0x60) == LIBUSB_REQUEST_TYPE_VENDOR) return 0;
  const unsigned index = s.w_index & 0xff;
  switch (s.bm_request_type & 0x1f) {
    case LIBUSB_RECIPIENT_INTERFACE:
      return claim(dev, file, index);
    case LIBUSB_RECIPIENT_ENDPOINT: {
      // Endpoint zero, as 0x00 or 0x80, belongs to no interface, so there is nothing to claim.
      if ((index & ~0x80u) == 0) return 0;
      auto it = dev.endpoint_iface.find(index);
      return it == dev.endpoint_iface.end() ? ENOENT : claim(dev, file, it->second);
    }
    default:
      return 0;
  }
}

// A claim made by a program outside the test also carries the usbfs name, so it does not count as
// a kernel driver and refuse_detach does not protect it.
bool is_kernel_driver(const Binding& b) {
  return b.driver != kUsbfs;
}

// usb_driver_release_interface(): nothing holds the interface afterwards; a
// usbfs holder loses its claim. No other driver is bound in its place.
void unbind(BridgeDevice& dev, unsigned iface) {
  auto it = dev.bound.find(iface);
  if (it == dev.bound.end()) return;
  // Taking an interface from a usbfs holder leaves the count alone. The binding has to be looked
  // at before it is erased.
  if (is_kernel_driver(it->second)) ++dev.detaches;
  dev.bound.erase(it);
}

// device_attach(): 1 when a driver took the interface, 0 when none wants it.
int probe(BridgeDevice& dev, unsigned iface) {
  // The matches were worked out when the device was plugged in, so usbhid returns to exactly the
  // interfaces it took at arrival. The binding is overwritten without a look at its holder:
  // callers must first make sure that the interface is free.
  if (!dev.usbhid_matches.count(iface)) return 0;
  dev.bound[iface] = Binding{kUsbhid, nullptr};
  return 1;
}

}  // namespace

void UsbfsBridge::fail_next_transfer(std::uint8_t address, int libusb_code) {
  std::lock_guard<std::mutex> lock(mu_);
  // The code is used up by one submission, and a second call before then replaces it. An address
  // with no present device is ignored.
  if (BridgeDevice* d = find(address)) d->fail_next = libusb_code;
}

void UsbfsBridge::hold_elsewhere(std::uint8_t address, unsigned iface) {
  std::lock_guard<std::mutex> lock(mu_);
  // This replaces whatever is bound, usbhid included, without counting a detach. The null file
  // matches no open file, so sweep_closed() leaves the claim in place.
  if (BridgeDevice* d = find(address)) d->bound[iface] = Binding{kUsbfs, nullptr};
}

void UsbfsBridge::refuse_detach(std::uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (BridgeDevice* d = find(address)) d->refuse_detach = true;
}

std::string UsbfsBridge::driver(std::uint8_t address, unsigned iface) {
  std::lock_guard<std::mutex> lock(mu_);
  // latest() also finds unplugged devices, so a test can still ask after a removal. It sweeps
  // closed files first, so their claims no longer show.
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
  // This includes URBs that are finished but not yet reaped, and timed-out ones until they are
  // discarded and reaped.
  return d == nullptr ? 0 : d->urbs.size();
}

void UsbfsBridge::client_opened(BridgeDevice& dev, void* client_ptr) {
  auto* file = static_cast<UMockdevIoctlClient*>(client_ptr);
  // on_file_opened() already holds alive_mu() here. The destructor takes the two mutexes in the
  // same order, and reversing it in either place could deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  // One reference is taken per entry in the set, to be dropped when the file is swept or the
  // bridge is destroyed.
  if (dev.files.insert(file).second) g_object_ref(file);
}

// usbdev_release(): a closed file's claims go, and no driver comes back. The
// testbed tells of a close only through the client's state, so closed files
// are found when the device is next looked at.
void UsbfsBridge::sweep_closed(BridgeDevice& dev) {
  // Callers hold mu_. The loop advances by hand because erasing an entry invalidates its iterator.
  for (auto f = dev.files.begin(); f != dev.files.end();) {
    UMockdevIoctlClient* file = *f;
    if (umockdev_ioctl_client_get_connected(file)) {
      ++f;
      continue;
    }
    // Claims and URBs name their file by pointer. They must go before the reference is dropped, or
    // a later client allocated at the same address would inherit them.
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

bool UsbfsBridge::handle_ioctl(BridgeDevice& dev, void* client_ptr) {
  auto* client = static_cast<UMockdevIoctlClient*>(client_ptr);
  void* const file = client;  // one client per open file of the node
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  // Closed files are swept before the request is looked at, so a claim left by one cannot make
  // this request fail with EBUSY.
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

  // Each case completes the client once through fail() or done() and returns. A break means that
  // an argument could not be resolved, which leads to the EFAULT at the end.
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
      if (caps == nullptr) break;
      // A zero mask advertises no optional usbfs feature.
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
      // A file can give up its own claim and no other. The interface is then left unbound; usbhid
      // comes back through USBDEVFS_CONNECT.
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
      // The copy stops one byte short of the zeroed field, so the name stays terminated. A claimed
      // interface reports "usbfs" here.
      std::memcpy(gd->driver, it->second.driver.data(), std::min(it->second.driver.size(), sizeof gd->driver - 1));
      return done(0);
    }
    case USBDEVFS_IOCTL: {
      // proc_ioctl(): DISCONNECT and CONNECT of the interface's kernel driver.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &error);
      if (d == nullptr) break;
      const auto* ctl = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
      // The sign is tested before the cast, which would turn -1 into a huge interface number.
      if (ctl->ifno < 0 || !dev.interfaces.count(static_cast<unsigned>(ctl->ifno))) return fail(EINVAL);
      const auto iface = static_cast<unsigned>(ctl->ifno);
      auto it = dev.bound.find(iface);
      switch (static_cast<unsigned>(ctl->ioctl_code)) {
        case USBDEVFS_DISCONNECT:
          if (it == dev.bound.end()) return fail(ENODATA);
          if (dev.refuse_detach && is_kernel_driver(it->second)) return fail(EBUSY);
          // A usbfs claim is removed as well, even one of another file.
          unbind(dev, iface);
          return done(0);
        case USBDEVFS_CONNECT: {
          if (it != dev.bound.end()) return fail(EBUSY);
          // The result is 1 when usbhid took the interface and 0 when it does not match, so it
          // serves both as the count to add and as the ioctl's return value.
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
        // The length is bounded because the client may fill the field without a terminator. With
        // EXCEPT_DRIVER and "usbfs", an interface held by usbhid is detached and claimed, while
        // one claimed through usbfs fails with EBUSY, even if this file is the holder.
        const std::string name(dc->driver, strnlen(dc->driver, sizeof dc->driver));
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && name != it->second.driver) return fail(EBUSY);
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && name == it->second.driver) return fail(EBUSY);
        if (dev.refuse_detach && is_kernel_driver(it->second)) return fail(EBUSY);
        unbind(dev, dc->interface);
      }
      // Nothing holds the interface by now, so only the range test in claim() can still fail.
      const int e = claim(dev, file, dc->interface);
      return e != 0 ? fail(e) : done(0);
    }
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
      if (urb_data == nullptr) break;
      auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
      // The buffer of a control URB starts with the 8-byte setup packet, followed by the data.
      // This test also keeps the subtraction for room below from wrapping.
      if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) return fail(EINVAL);
      UMockdevIoctlData* buf_data = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                                static_cast<gsize>(urb->buffer_length), &error);
      if (buf_data == nullptr) break;
      urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
      std::uint8_t* buf = buf_data->data;
      sim::Setup s;
      s.bm_request_type = buf[0];
      s.b_request = buf[1];
      // Setup fields are little-endian: bytes 00 01 give a w_value of 0x0100.
      s.w_value = static_cast<std::uint16_t>(buf[2] | (buf[3] << 8));
      s.w_index = static_cast<std::uint16_t>(buf[4] | (buf[5] << 8));
      s.w_length = static_cast<std::uint16_t>(buf[6] | (buf[7] << 8));
      // A refused claim ends the submission before any URB is queued and leaves fail_next armed
      // for a later one.
      if (const int e = check_ctrlrecip(dev, file, s); e != 0) return fail(e);
      // The smaller of the two lengths wins: w_length 64 with a 24-byte buffer leaves room for 16
      // data bytes.
      const std::size_t room = std::min<std::size_t>(s.w_length, static_cast<std::size_t>(urb->buffer_length) - 8);
      const bool in = (s.bm_request_type & 0x80) != 0;

      sim::Transfer t;
      dev.leave_requested = false;
      // An injected failure comes first, then standard descriptor requests, and the model sees
      // what remains.
      if (dev.fail_next) {
        t.status = *dev.fail_next;
        dev.fail_next.reset();
      } else if (auto std_answer = sim::standard_descriptor(*dev.model, s)) {
        t = std::move(*std_answer);
      } else {
        const std::span<const std::uint8_t> out =
            in ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(buf + 8, room);
        // The model runs with mu_ held, so it must not call bridge methods that lock it. The
        // BusPort calls are fine: leave() sets a flag and attach_after() queues a job under
        // jobs_mu_.
        t = dev.model->control(s, out, dev);
      }
      const bool leave = dev.leave_requested;
      dev.leave_requested = false;

      if (t.status == LIBUSB_ERROR_NO_DEVICE) {
        // No URB will be reaped to trigger the departure, so it is queued now. It runs on the
        // scheduler thread because remove_locked() takes mu_, which is held here.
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
          // Data goes after the setup packet, cut to the room there is. A shorter answer shows as
          // a smaller actual_length: 10 bytes for a 64-byte request give 10.
          const std::size_t n = std::min(room, t.in.size());
          std::memcpy(buf + 8, t.in.data(), n);
          urb->status = 0;
          urb->actual_length = static_cast<int>(n);
        } else {
          urb->status = 0;
          // For an OUT transfer a status of zero or more is the model's byte count, capped at what
          // was sent.
          urb->actual_length = std::min(t.status, static_cast<int>(room));
        }
      }
      // A time-out is a URB that never completes; libusb discards it.
      dev.urbs.push_back(pending);
      // Submission succeeds even when the transfer failed; a stall shows up as -EPIPE in the URB
      // once it is reaped.
      return done(0);
    }
    case USBDEVFS_DISCARDURB: {
      unsigned long target = 0;
      // The argument is the client's address of the URB itself, which is compared with the address
      // each pending URB came from.
      std::memcpy(&target, arg->data, std::min<std::size_t>(sizeof target, static_cast<std::size_t>(arg->data_len)));
      for (PendingUrb& u : dev.urbs) {
        // A finished URB cannot be discarded and gives EINVAL, which libusb takes to mean that it
        // is ready to be reaped.
        if (u.file == file && u.data->client_addr == target && !u.done) {
          auto* urb = reinterpret_cast<usbdevfs_urb*>(u.data->data);
          urb->status = -ENOENT;
          urb->actual_length = 0;
          // The URB stays queued as finished, so the client still has to reap it to learn of the
          // cancellation.
          u.done = true;
          return done(0);
        }
      }
      return fail(EINVAL);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      auto mine = [&](const PendingUrb& u) { return u.file == file; };
      // The oldest finished URB of this file is taken, passing over those still waiting. Both reap
      // requests return at once: EAGAIN when none is finished, or ENODEV when the device is gone
      // and this file has no URB left.
      auto it = std::find_if(dev.urbs.begin(), dev.urbs.end(), [&](const PendingUrb& u) { return mine(u) && u.done; });
      if (it == dev.urbs.end())
        return fail(dev.gone && std::none_of(dev.urbs.begin(), dev.urbs.end(), mine) ? ENODEV : EAGAIN);
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
      if (slot == nullptr) break;
      umockdev_ioctl_data_set_ptr(slot, 0, it->data);
      // The flag is copied because the erase below destroys the entry.
      const bool leave = it->leave_after;
      g_object_unref(it->data);
      dev.urbs.erase(it);
      // The client gets its answer before the departure is queued, so the transfer that caused the
      // unplug still ends normally.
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
