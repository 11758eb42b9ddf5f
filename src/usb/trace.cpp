/*
 * Wraps a backend in layers that pass calls on to the inner one and log on the way. The context
 * wraps each listed device, a device wraps the handle it opens, and they all share one Sink, which
 * formats and writes the lines. Only control_transfer() on a handle and sleep_for() on a traced
 * clock produce lines; other calls, string reads among them, are forwarded silently. Shared
 * ownership lets handles go on writing after the backend is gone, but the clock the Sink refers to
 * must still exist then.
 */
#include "usb/trace.hpp"

#include <fmt/format.h>
#include <libusb.h>

#include <nlohmann/json.hpp>

#include "usb/usb.hpp"

namespace usb {

namespace {

// Who a transfer went to, fixed when the device is opened.
struct DeviceTag {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::string role;  // "application", "bootloader" or "other"
  std::string vid_pid;
};

}  // namespace

struct TraceBackend::Sink {
  Sink(tv::Clock& c, std::ostream* o) : clock(c), origin(c.now()), out(o) {}
  tv::Clock& clock;
  std::chrono::nanoseconds origin;  // times are written from the start of the trace
  std::ostream* out = nullptr;
  std::shared_ptr<tv::OutputFile> file;  // instead of `out`
  std::mutex mu;

  // Nanoseconds to fractional milliseconds: 1,500,000 becomes 1.5.
  double ms(std::chrono::nanoseconds t) const { return static_cast<double>(t.count()) / 1e6; }

  void put(const nlohmann::ordered_json& line) {
    std::string text = line.dump();
    text += '\n';
    // Held for the whole line, so lines from different threads do not mix; the text is built
    // before, outside the lock.
    std::lock_guard lock(mu);
    if (file) {
      file->write(text);
      return;
    }
    *out << text;
    // Flushed per line, so the lines already written are not stuck in the stream's buffer if the
    // program dies.
    out->flush();
  }

  void write(const DeviceTag& dev, std::uint8_t bm, std::uint8_t req, std::uint16_t value, std::uint16_t index,
             std::uint16_t length, const unsigned char* data, int result, std::chrono::nanoseconds at) {
    // Bit 7 of the request type gives the direction: 0xa1 is IN, 0x21 is OUT. IN data counts only
    // as far as bytes came back, so a request for 64 that returns 8 logs 8, and a failed one logs
    // none. OUT data is logged at its full requested length, even if the transfer failed.
    const bool in = (bm & 0x80) != 0;
    std::size_t n = in ? (result > 0 ? static_cast<std::size_t>(result) : 0) : length;
    std::string hex;
    hex.reserve(n * 3);
    for (std::size_t i = 0; i < n && data != nullptr; ++i) {
      if (i) hex.push_back(' ');
      hex += fmt::format("{:02x}", data[i]);
    }
    nlohmann::ordered_json line;
    line["time_ms"] = ms(at - origin);
    line["mono_ms"] = ms(at);
    line["bus"] = dev.bus;
    line["address"] = dev.address;
    line["role"] = dev.role;
    line["vid_pid"] = dev.vid_pid;
    line["bm_request_type"] = bm;
    line["b_request"] = req;
    line["w_value"] = value;
    line["w_index"] = index;
    line["w_length"] = length;
    line["direction"] = in ? "in" : "out";
    line["data"] = hex;
    line["result"] = result;
    line["error"] = result < 0 ? nlohmann::ordered_json(error_text(result)) : nlohmann::ordered_json(nullptr);
    put(line);
  }

  void pause(std::chrono::nanoseconds at, std::chrono::nanoseconds length) {
    nlohmann::ordered_json line;
    line["time_ms"] = ms(at - origin);
    line["mono_ms"] = ms(at);
    line["pause_ms"] = ms(length);
    put(line);
  }
};

namespace {

using Sink = TraceBackend::Sink;

class TraceHandle final : public DeviceHandle {
 public:
  TraceHandle(std::unique_ptr<DeviceHandle> inner, std::shared_ptr<Sink> sink, DeviceTag tag)
      : inner_(std::move(inner)), sink_(std::move(sink)), tag_(std::move(tag)) {}
  int get_string_descriptor_ascii(std::uint8_t index, unsigned char* data, int length) override {
    return inner_->get_string_descriptor_ascii(index, data, length);
  }
  int claim_interface(int n) override { return inner_->claim_interface(n); }
  int release_interface(int n) override { return inner_->release_interface(n); }
  int set_auto_detach_kernel_driver(int e) override { return inner_->set_auto_detach_kernel_driver(e); }
  int kernel_driver_active(int n) override { return inner_->kernel_driver_active(n); }
  int control_transfer(std::uint8_t bm, std::uint8_t req, std::uint16_t value, std::uint16_t index, unsigned char* data,
                       std::uint16_t length, unsigned int timeout_ms) override {
    // Taken before the transfer, so the line carries the start time. The line itself is written
    // afterwards, since the IN bytes and the result exist only then; with several threads, lines
    // may therefore be out of time order.
    const auto at = sink_->clock.now();
    int rc = inner_->control_transfer(bm, req, value, index, data, length, timeout_ms);
    sink_->write(tag_, bm, req, value, index, length, data, rc, at);
    return rc;
  }

 private:
  std::unique_ptr<DeviceHandle> inner_;
  std::shared_ptr<Sink> sink_;
  DeviceTag tag_;
};

class TraceDevice final : public Device {
 public:
  TraceDevice(std::shared_ptr<Device> inner, std::shared_ptr<Sink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  int get_device_descriptor(DeviceDescriptor& out) override { return inner_->get_device_descriptor(out); }
  int get_active_config_descriptor(ConfigDescriptor& out) override { return inner_->get_active_config_descriptor(out); }
  std::uint8_t bus_number() override { return inner_->bus_number(); }
  std::uint8_t device_address() override { return inner_->device_address(); }
  int port_numbers(std::uint8_t* out, int len) override { return inner_->port_numbers(out, len); }
  int open(std::unique_ptr<DeviceHandle>& out) override {
    std::unique_ptr<DeviceHandle> h;
    int rc = inner_->open(h);
    out.reset();
    if (h) out = std::make_unique<TraceHandle>(std::move(h), sink_, tag());
    return rc;
  }

 private:
  // Runs on each successful open. A bootloader is recognised by vendor and product together, an
  // application by vendor alone; other ids, or an unreadable descriptor, leave the role as
  // "other".
  DeviceTag tag() {
    DeviceTag t{inner_->bus_number(), inner_->device_address(), "other", "?"};
    DeviceDescriptor d;
    if (inner_->get_device_descriptor(d) == 0) {
      t.vid_pid = fmt::format("{:04x}:{:04x}", d.vendor_id, d.product_id);
      if (d.vendor_id == kBootVendor && d.product_id == kBootProduct)
        t.role = "bootloader";
      else if (d.vendor_id == kSdkVendor)
        t.role = "application";
    }
    return t;
  }

  std::shared_ptr<Device> inner_;
  std::shared_ptr<Sink> sink_;
};

class TraceClock final : public tv::Clock {
 public:
  TraceClock(tv::Clock& inner, std::shared_ptr<Sink> sink) : inner_(inner), sink_(std::move(sink)) {}
  tv::Duration now() override { return inner_.now(); }
  void sleep_for(tv::Duration d) override {
    const auto at = sink_->clock.now();
    inner_.sleep_for(d);
    // Written after the sleep but stamped with its start. The length is the duration asked for,
    // not a measured one.
    sink_->pause(at, d);
  }

 private:
  tv::Clock& inner_;
  std::shared_ptr<Sink> sink_;
};

class TraceContext final : public Context {
 public:
  TraceContext(Context* inner, std::unique_ptr<Context> owned, std::shared_ptr<Sink> sink)
      : inner_(inner), owned_(std::move(owned)), sink_(std::move(sink)) {}
  int get_device_list(std::vector<std::shared_ptr<Device>>& out) override {
    std::vector<std::shared_ptr<Device>> list;
    int rc = inner_->get_device_list(list);
    out.clear();
    for (auto& d : list) out.push_back(std::make_shared<TraceDevice>(std::move(d), sink_));
    return rc;
  }

 private:
  Context* inner_;
  std::unique_ptr<Context> owned_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace

TraceBackend::TraceBackend(Backend& inner, tv::Clock& clock, std::ostream& out)
    : inner_(inner), sink_(std::make_shared<Sink>(clock, &out)) {}

TraceBackend::~TraceBackend() = default;

TraceBackend::TraceBackend(Backend& inner, tv::Clock& clock, std::shared_ptr<tv::OutputFile> file)
    : inner_(inner), sink_(std::make_shared<Sink>(clock, nullptr)) {
  // put() picks the file whenever one is set, so the stream pointer can stay null here; file must
  // therefore not be null.
  sink_->file = std::move(file);
}

int TraceBackend::shared_context(Context*& out) {
  std::lock_guard lock(mu_);
  if (!shared_) {
    Context* ctx = nullptr;
    int rc = inner_.shared_context(ctx);
    // A success code without a context is turned into LIBUSB_ERROR_OTHER, so callers never see 0
    // with a null pointer. Nothing is cached on failure, so the next call asks the inner backend
    // again.
    if (rc < 0 || ctx == nullptr) {
      out = nullptr;
      return rc < 0 ? rc : LIBUSB_ERROR_OTHER;
    }
    shared_ = std::make_unique<TraceContext>(ctx, nullptr, sink_);
  }
  out = shared_.get();
  return 0;
}

std::unique_ptr<tv::Clock> TraceBackend::traced_clock(tv::Clock& inner) {
  return std::make_unique<TraceClock>(inner, sink_);
}

int TraceBackend::new_context(std::unique_ptr<Context>& out) {
  std::unique_ptr<Context> ctx;
  int rc = inner_.new_context(ctx);
  if (rc < 0) return rc;
  // The wrapper gets the context twice, as a raw pointer for calls and as the owner that keeps it
  // alive. shared_context() passes no owner, since that context stays with the inner backend.
  Context* raw = ctx.get();
  out = std::make_unique<TraceContext>(raw, std::move(ctx), sink_);
  return rc;
}

}  // namespace usb
