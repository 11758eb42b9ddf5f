/*
 * Wraps a USB backend so that control transfers made through it are logged, one JSON object per
 * line. The wrapping follows the path a caller takes, from backend to context to device to handle,
 * each layer wrapping what the layer below returns. Only the handle logs, in control_transfer(),
 * and the transfer's result passes back unchanged. The layers share one Sink by shared_ptr, so it
 * lives until the last wrapper is gone, even past the TraceBackend.
 */
#include "sim/trace.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "usb/usb.hpp"

namespace sim {

struct TraceBackend::Sink {
  Sink(tv::Clock& c, std::ostream* o) : clock(c), origin(c.now()), out(o) {}
  tv::Clock& clock;
  std::chrono::nanoseconds origin;  // times are written from the start of the trace
  std::ostream* out = nullptr;
  // Set only by to_file(), when `out` points at this very stream; otherwise the caller owns the
  // stream and must keep it alive as long as any wrapper.
  std::unique_ptr<std::ofstream> file;
  std::mutex mu;

  void write(std::uint8_t bus, std::uint8_t address, std::uint8_t bm, std::uint8_t req, std::uint16_t value,
             std::uint16_t index, std::uint16_t length, const unsigned char* data, int result,
             std::chrono::nanoseconds at) {
    const bool in = (bm & 0x80) != 0;
    // An IN transfer logs the bytes that arrived, an OUT transfer the bytes offered, even if it
    // failed. With w_length 64, an IN result of 8 logs 8 bytes and a result of -7 logs none.
    std::size_t n = in ? (result > 0 ? static_cast<std::size_t>(result) : 0) : length;
    std::string hex;
    hex.reserve(n * 3);
    for (std::size_t i = 0; i < n && data != nullptr; ++i) {
      if (i) hex.push_back(' ');
      hex += fmt::format("{:02x}", data[i]);
    }
    nlohmann::ordered_json line;
    // Nanoseconds to milliseconds with the fraction kept: 1,500,000 ns is written as 1.5.
    line["time_ms"] = static_cast<double>((at - origin).count()) / 1e6;
    line["bus"] = bus;
    line["address"] = address;
    line["bm_request_type"] = bm;
    line["b_request"] = req;
    line["w_value"] = value;
    line["w_index"] = index;
    line["w_length"] = length;
    line["direction"] = in ? "in" : "out";
    line["data"] = hex;
    line["result"] = result;
    line["error"] = result < 0 ? nlohmann::ordered_json(usb::error_text(result)) : nlohmann::ordered_json(nullptr);
    // The line is built before the lock, which covers only the output, so lines from several
    // threads never mix. They appear in order of completion, while time_ms is the start, so times
    // may step back.
    std::lock_guard lock(mu);
    *out << line.dump() << '\n';
    out->flush();
  }
};

namespace {

using Sink = TraceBackend::Sink;

class TraceHandle final : public usb::DeviceHandle {
 public:
  TraceHandle(std::unique_ptr<usb::DeviceHandle> inner, std::shared_ptr<Sink> sink, std::uint8_t bus,
              std::uint8_t address)
      : inner_(std::move(inner)), sink_(std::move(sink)), bus_(bus), address_(address) {}
  int get_string_descriptor_ascii(std::uint8_t index, unsigned char* data, int length) override {
    return inner_->get_string_descriptor_ascii(index, data, length);
  }
  int claim_interface(int n) override { return inner_->claim_interface(n); }
  int release_interface(int n) override { return inner_->release_interface(n); }
  int set_auto_detach_kernel_driver(int e) override { return inner_->set_auto_detach_kernel_driver(e); }
  int kernel_driver_active(int n) override { return inner_->kernel_driver_active(n); }
  int control_transfer(std::uint8_t bm, std::uint8_t req, std::uint16_t value, std::uint16_t index, unsigned char* data,
                       std::uint16_t length, unsigned int timeout_ms) override {
    // Taken before the transfer, so a call that waits for its timeout is logged at the moment it
    // began.
    const auto at = sink_->clock.now();
    int rc = inner_->control_transfer(bm, req, value, index, data, length, timeout_ms);
    sink_->write(bus_, address_, bm, req, value, index, length, data, rc, at);
    return rc;
  }

 private:
  std::unique_ptr<usb::DeviceHandle> inner_;
  std::shared_ptr<Sink> sink_;
  std::uint8_t bus_, address_;
};

class TraceDevice final : public usb::Device {
 public:
  TraceDevice(std::shared_ptr<usb::Device> inner, std::shared_ptr<Sink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  int get_device_descriptor(usb::DeviceDescriptor& out) override { return inner_->get_device_descriptor(out); }
  int get_active_config_descriptor(usb::ConfigDescriptor& out) override {
    return inner_->get_active_config_descriptor(out);
  }
  std::uint8_t bus_number() override { return inner_->bus_number(); }
  std::uint8_t device_address() override { return inner_->device_address(); }
  int open(std::unique_ptr<usb::DeviceHandle>& out) override {
    std::unique_ptr<usb::DeviceHandle> h;
    int rc = inner_->open(h);
    out.reset();
    // A null handle is passed on as null, even when rc is 0, so the caller can still see a success
    // without a handle. Bus and address are read here because the handle interface has no way to
    // ask for them.
    if (h) out = std::make_unique<TraceHandle>(std::move(h), sink_, inner_->bus_number(), inner_->device_address());
    return rc;
  }

 private:
  std::shared_ptr<usb::Device> inner_;
  std::shared_ptr<Sink> sink_;
};

class TraceContext final : public usb::Context {
 public:
  TraceContext(usb::Context* inner, std::unique_ptr<usb::Context> owned, std::shared_ptr<Sink> sink)
      : inner_(inner), owned_(std::move(owned)), sink_(std::move(sink)) {}
  int get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) override {
    std::vector<std::shared_ptr<usb::Device>> list;
    int rc = inner_->get_device_list(list);
    out.clear();
    // Each call makes new wrappers, so the same device in two lists has two different pointers.
    for (auto& d : list) out.push_back(std::make_shared<TraceDevice>(std::move(d), sink_));
    return rc;
  }

 private:
  // The context in use. For the shared one it is borrowed and `owned_` is null; for one from
  // new_context() both point to the same object.
  usb::Context* inner_;
  std::unique_ptr<usb::Context> owned_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace

TraceBackend::TraceBackend(usb::Backend& inner, tv::Clock& clock, std::ostream& out)
    : inner_(inner), sink_(std::make_shared<Sink>(clock, &out)) {}

TraceBackend::~TraceBackend() = default;

tv::Result<std::unique_ptr<TraceBackend>> TraceBackend::to_file(usb::Backend& inner, tv::Clock& clock,
                                                                const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) return tv::err(fmt::format("không mở được file trace {}", path));
  // The backend is built on *file before the sink takes ownership. Moving the unique_ptr leaves
  // the stream at its address, so the sink's `out` stays valid.
  auto backend = std::make_unique<TraceBackend>(inner, clock, *file);
  backend->sink_->file = std::move(file);
  return backend;
}

int TraceBackend::shared_context(usb::Context*& out) {
  std::lock_guard lock(mu_);
  // Only success is kept: after a failure `shared_` is still null and the next call tries again.
  // The lock keeps two first callers from each making a wrapper.
  if (!shared_) {
    usb::Context* ctx = nullptr;
    int rc = inner_.shared_context(ctx);
    if (rc < 0 || ctx == nullptr) {
      out = nullptr;
      return rc < 0 ? rc : -99;
    }
    shared_ = std::make_unique<TraceContext>(ctx, nullptr, sink_);
  }
  out = shared_.get();
  return 0;
}

int TraceBackend::new_context(std::unique_ptr<usb::Context>& out) {
  std::unique_ptr<usb::Context> ctx;
  int rc = inner_.new_context(ctx);
  if (rc < 0) return rc;
  usb::Context* raw = ctx.get();
  out = std::make_unique<TraceContext>(raw, std::move(ctx), sink_);
  return rc;
}

}  // namespace sim
