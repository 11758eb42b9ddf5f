#pragma once
// A usb::Backend decorator that writes every control transfer as one JSON
// line: time since the trace began and on the monotonic clock, bus, address,
// the device's role and VID:PID, setup packet, the OUT data or IN reply as hex,
// and the result. Pauses taken through traced_clock() get lines of their own,
// so a replay can check the waits between transfers. Works over the simulated
// bus and over real libusb alike.
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "common/clock.hpp"
#include "common/output_file.hpp"
#include "common/result.hpp"
#include "usb/backend.hpp"

namespace usb {

class TraceBackend final : public Backend {
 public:
  // `out` must outlive the backend and everything opened through it.
  TraceBackend(Backend& inner, tv::Clock& clock, std::ostream& out);
  // Writes to an output file; a failed write is kept there, for its owner to report.
  TraceBackend(Backend& inner, tv::Clock& clock, std::shared_ptr<tv::OutputFile> file);
  ~TraceBackend() override;

  int shared_context(Context*& out) override;
  int new_context(std::unique_ptr<Context>& out) override;

  // A clock that sleeps on `inner` and records every sleep as a pause line.
  // It must not outlive this backend.
  std::unique_ptr<tv::Clock> traced_clock(tv::Clock& inner);

  struct Sink;

 private:
  Backend& inner_;
  std::shared_ptr<Sink> sink_;
  std::mutex mu_;
  std::unique_ptr<Context> shared_;
};

}  // namespace usb
