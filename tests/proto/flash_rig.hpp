/*
 * Runs flashing code against a simulated boot chip and records it in a form that can be compared
 * step by step with an expected run. Rig builds the clock, bus, chip and link, then its bus
 * observer and sleep callback append to one vector of Act. Expect builds a second such vector
 * through chained calls, and Act's equality decides whether the two agree. Sessions made by a rig
 * use its clock, cancel flag, sink and error stream, so the rig must outlive them.
 */
#pragma once
// A bootloader chip on a simulated bus in virtual time, with everything that
// happens recorded in one timeline: control transfers and sleeps, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "proto/basic.hpp"
#include "proto/events.hpp"
#include "proto/session.hpp"
#include "sim/boot_chip.hpp"
#include "sim/bus.hpp"
#include "usb/usb.hpp"

namespace flashtest {

// One thing that happened: a SET_REPORT / GET_REPORT on endpoint 0, or a sleep.
struct Act {
  enum Kind { Set, Get, Sleep } kind = Set;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  std::vector<std::uint8_t> data;  // OUT data of a Set; not compared for a Get
  long long ms = 0;                // Sleep
  // Fields a kind does not use are zero on both sides, so one comparison serves all three kinds.
  bool operator==(const Act& o) const {
    return kind == o.kind && value == o.value && index == o.index && length == o.length && ms == o.ms &&
           (kind != Set || data == o.data);
  }
};

inline void PrintTo(const Act& a, std::ostream* os) {
  if (a.kind == Act::Sleep) {
    *os << "sleep " << a.ms << "ms";
    return;
  }
  *os << (a.kind == Act::Set ? "SET" : "GET") << " wValue=0x" << std::hex << a.value << " wIndex=" << std::dec
      << a.index << " len=" << a.length;
  if (a.kind == Act::Set) {
    std::string head;
    for (std::size_t i = 0; i < a.data.size() && i < 12; ++i) {
      // Bytes from 0x80 up become negative where char is signed and fail the first test, or fail
      // the second where it is unsigned; both print as a dot.
      const char c = static_cast<char>(a.data[i]);
      head += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    *os << " [" << head << "]";
  }
}

// Keeps events in arrival order within each kind; the order between kinds is lost.
class RecordingSink : public proto::EventSink {
 public:
  void on_log(const proto::LogEvent& e) override { logs.push_back(e); }
  void on_progress(const proto::ProgressEvent& e) override { progress.push_back(e); }
  void on_flags(const proto::Flags& f) override { flags.push_back(f); }
  void on_step(const proto::StepEvent& e) override { steps.push_back(e); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back("[" + l.level + "] " + l.msg);
    return out;
  }
  std::vector<proto::LogEvent> logs;
  std::vector<proto::ProgressEvent> progress;
  std::vector<proto::Flags> flags;
  std::vector<proto::StepEvent> steps;
};

// The expected timeline, written the way the protocol describes it.
class Expect {
 public:
  Expect& set(std::span<const std::uint8_t> data) {
    acts.push_back(Act{Act::Set, 0x0200, 0, static_cast<std::uint16_t>(data.size()), {data.begin(), data.end()}, 0});
    return *this;
  }
  Expect& get(std::uint16_t type = 1, std::uint16_t len = 256) {
    acts.push_back(Act{Act::Get, static_cast<std::uint16_t>(type << 8), 0, len, {}, 0});
    return *this;
  }
  Expect& sleep(long long ms) {
    acts.push_back(Act{Act::Sleep, 0, 0, 0, {}, ms});
    return *this;
  }
  // The word is written last and without its terminator, so it wins over any body bytes it
  // overlaps. Bytes between its end and body_from stay zero. The body must fit in a Frame.
  Expect& frame(const char* word, std::span<const std::uint8_t> body = {}, std::size_t body_from = 8) {
    proto::Frame f{};
    for (std::size_t i = body_from; i < body.size(); ++i) f[i] = body[i];
    std::memcpy(f.data(), word, std::strlen(word));
    return set(f);
  }
  // "cxxx" with the body, then the read of the reply.
  Expect& basic(const proto::BasicBody& body, bool dry = false) {
    if (dry) return *this;
    frame("cxxx", body.bytes);
    return get();
  }
  // The select frame, then the erase wait the test states.
  Expect& select(const char* word, std::uint32_t size, std::uint32_t addr, long long erase_ms, bool dry = false) {
    proto::Frame f{};
    std::memcpy(f.data(), word, std::strlen(word));
    // Size and address go in little-endian at offsets 8 and 12: address 0x3000 becomes 00 30 00
    // 00. A codedata frame carries neither, so both arguments are ignored for it.
    if (std::string(word) != "codedata") {
      for (int i = 0; i < 4; ++i) {
        f[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        f[12 + i] = static_cast<std::uint8_t>(addr >> (8 * i));
      }
    }
    // A dry run drops the transfer but keeps the wait, here and in chunks and finish.
    if (!dry) set(f);
    return sleep(erase_ms);
  }
  // Chunks 1..n-1 then 0, each as 16 paced reports and an acknowledgement read.
  Expect& chunks(std::span<const std::uint8_t> region, bool dry = false) {
    // Rounds up, so 10000 bytes give 3 chunks, while an empty region gives none and adds no steps.
    const std::size_t n = (region.size() + 4095) / 4096;
    for (std::size_t step = 0; step < n; ++step) {
      // With n = 3 the indexes run 1, 2, 0; a region of one chunk sends just index 0.
      const std::size_t idx = step + 1 < n ? step + 1 : 0;
      std::vector<std::uint8_t> chunk(4096, 0);
      // The last chunk is padded with zeros: of 10000 bytes, index 2 takes 10000 - 8192 = 1808.
      // Since idx is below n, the subtraction cannot wrap.
      const std::size_t take = std::min<std::size_t>(4096, region.size() - idx * 4096);
      std::memcpy(chunk.data(), region.data() + idx * 4096, take);
      for (std::size_t k = 0; k < 16; ++k) {
        if (!dry) set(std::span(chunk).subspan(k * 256, 256));
        sleep(5);
      }
      if (!dry) get();
    }
    return *this;
  }
  Expect& finish(const proto::BasicBody& body, bool dry = false) {
    sleep(100);
    if (dry) return *this;
    proto::Frame f{};
    std::copy(body.bytes.begin(), body.bytes.end(), f.begin());
    // The length is given explicitly because the literal holds zero bytes, where strlen would stop
    // at 6. "ok" lands on offsets 8 and 9, over the body's own bytes.
    std::memcpy(f.data(), "upinfo\0\0ok", 10);
    return set(f);
  }
  std::vector<Act> acts;
};

// A chip already in its bootloader, a Boot link to it, and the timeline.
struct Rig {
  explicit Rig(sim::BootScript script = {}) : bus(clock) {
    chip = std::make_shared<sim::BootChip>(std::move(script), nullptr);
    at = bus.attach(chip);
    usb::Context* ctx = nullptr;
    EXPECT_EQ(bus.shared_context(ctx), 0);
    auto l = usb::Link::open_filtered(*ctx, at.bus, at.address, usb::TargetKind::Boot);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
    link = std::make_unique<usb::Link>(std::move(*l));
    // The callbacks capture this, so the rig must stay at one address while its bus and clock are
    // in use.
    bus.add_observer([this](const sim::TransferEvent& ev, const sim::Transfer& r) {
      if (!recording) return;
      // The top bit of bmRequestType gives the direction, set for device to host.
      const bool in = (ev.setup.bm_request_type & 0x80) != 0;
      Act a{in ? Act::Get : Act::Set, ev.setup.w_value, ev.setup.w_index, ev.setup.w_length, ev.out, 0};
      if (ev.setup.bm_request_type != (in ? 0xA1 : 0x21) || ev.setup.b_request != (in ? 0x01 : 0x09))
        a.value = 0xFFFF;  // not a report request: shows up as a mismatch
      (void)r;
      acts.push_back(std::move(a));
    });
    clock.set_on_sleep([this](tv::Duration, tv::Duration slept) {
      // Records the time slept, cut to whole milliseconds. Sleeps are not gated by the recording
      // flag, unlike transfers.
      acts.push_back(
          Act{Act::Sleep, 0, 0, 0, {}, std::chrono::duration_cast<std::chrono::milliseconds>(slept).count()});
      // Called after the append, so the count includes this sleep and a test can act at a chosen
      // point of the timeline.
      if (on_sleep) on_sleep(acts.size());
    });
    // Switched on last, which keeps the transfers of opening the link out of the timeline.
    recording = true;
  }

  proto::Session session(bool dry_run = false) { return proto::Session(cancel, &sink, dry_run, clock, &err); }

  // The "[level] msg" lines written to the error stream.
  std::vector<std::string> err_lines() const {
    std::vector<std::string> out;
    std::istringstream in(err.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::size_t transfers() const {
    std::size_t n = 0;
    for (const auto& a : acts) n += a.kind != Act::Sleep;
    return n;
  }

  // Declared before the bus, which takes it in its constructor; members are initialized in this
  // order and destroyed in reverse, so the link goes before the bus.
  tv::VirtualClock clock;
  sim::Bus bus;
  std::shared_ptr<sim::BootChip> chip;
  sim::DeviceRef at;
  std::unique_ptr<usb::Link> link;
  proto::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  RecordingSink sink;
  std::ostringstream err;
  std::vector<Act> acts;
  bool recording = false;
  std::function<void(std::size_t)> on_sleep;
};

// Queues one basic reply per element, in the order given, leaving the second field of each empty.
inline sim::BootScript flags_script(std::vector<std::array<std::uint8_t, 4>> replies) {
  sim::BootScript s;
  for (auto r : replies) s.basic.push_back(sim::BootScript::BasicReply{r, std::nullopt});
  return s;
}

}  // namespace flashtest
