// flash_mva, reset_to_boot and cancel_flash end to end on the simulated bus:
// a controller in application mode is reset, its bootloader chip is flashed
// and comes back as the application.
#include "lib_desktop/flash_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <sstream>

#include "lib_desktop/json_flash.hpp"
#include "mva_builder.hpp"
#include "proto/mini_mva.hpp"
#include "sim/boot_chip.hpp"
#include "step_rules.hpp"
#include "usb/usb.hpp"

namespace {

using app_lib::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps each emitted event as a name and payload pair in arrival order. The helpers below only
// filter that one list, so what they return keeps the order of emission, and a test can still look
// at neighbours in events itself.
struct RecordingEmitter : app_lib::Emitter {
  // The name arrives as a view and the payload as a reference, so both are copied; the record must
  // outlive the call that emitted it.
  void emit(std::string_view event, const json& payload) override { events.emplace_back(std::string(event), payload); }
  // Gives each entry the "[level] msg" form that the job writes to its log stream, which lets the
  // first flash test compare the two line by line.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : events)
      if (e == "flash-log") out.push_back("[" + p["level"].get<std::string>() + "] " + p["msg"].get<std::string>());
    return out;
  }
  std::size_t count(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; }));
  }
  // Turns the "flash-step" payloads into the form the stream checker takes. Each payload must
  // carry step, state, detail and wait, because indexing a const json with a missing key is
  // undefined.
  std::vector<steptest::Line> steps() const {
    std::vector<steptest::Line> out;
    for (const auto& [e, p] : events) {
      if (e != "flash-step") continue;
      // A null detail becomes nullopt, which stays distinct from an empty text. Of wait only its
      // presence is kept, not its value.
      out.push_back(steptest::Line{p["step"], p["state"],
                                   p["detail"].is_null() ? std::nullopt : std::optional<std::string>(p["detail"]),
                                   !p["wait"].is_null()});
    }
    return out;
  }
  // The three events that were there before the step feed.
  std::vector<std::pair<std::string, json>> without_steps() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : events)
      if (e.first != "flash-step") out.push_back(e);
    return out;
  }
  std::vector<std::pair<std::string, json>> events;
};

// The feed of a whole flash_mva keeps its promises and ends on the run's outcome.
std::string check_steps(const RecordingEmitter& e, const tv::Result<proto::FlashReport>& r) {
  // A failed run hands its error text to the checker, a successful one hands nullopt. Callers
  // compare the result with an empty string, so any complaint shows up as the text of the test
  // failure.
  return steptest::check_stream(e.steps(), "check", r.ok() ? std::nullopt : std::optional<std::string>(r.error()));
}

// A BASIC reply with these four bytes turns on all four flags. As one number they are 0x55555555,
// which is the raw value 1431655765 expected in the "upload-flags" event.
constexpr std::array<std::uint8_t, 4> kAll{0x55, 0x55, 0x55, 0x55};

// The smallest input that still has all the regions file_regions looks for: code with a flashboot
// part, constant and config. A file built without one of these blocks cannot be used with
// file_regions.
std::vector<std::uint8_t> small_file() {
  return tvtest::MvaBuilder()
      .version(3)
      .code(0, 100, {.flashboot_size = 0x300})
      .constant(0x1F0000, 10)
      .config(0x1FF000, 20)
      .build();
}

// One simulated bus with a controller on it, a firmware file on disk and the state flash_mva
// needs. Tests change the world between construction and flash(), since path, the file's bytes and
// the bus are only looked at when the flash runs.
struct World {
  explicit World(sim::BootScript script = {}, std::vector<std::uint8_t> bytes = small_file())
      : fb(sim::make_flash_bus(clock, std::move(script))), file(std::move(bytes)) {
    // The file name is the same for each World, so the constructor writes the bytes again and no
    // test depends on what an earlier one left there.
    path = tvtest::temp_path("flash_commands.mva");
    tvtest::write_file(path, file);
  }
  // Takes the device address from the caller, because tests aim at the controller, at a bootloader
  // chip or at nothing. The unit's final place is not returned here; a test that wants it calls
  // flash_mva directly.
  tv::Result<proto::FlashReport> flash(std::uint8_t address, proto::FlashOptions opt = {},
                                       std::optional<proto::Expect> expect = std::nullopt) {
    return app_lib::flash_mva(env, state, fb.bus->bus_number(), address, path, opt, &log, expect);
  }
  // Swaps the controller for one whose bootloader never shows up.
  void never_appears() {
    // The changed script is stored before the new controller is built from the same chips.
    // controller_at then points at the replacement, so callers must read the address after this
    // call, not before.
    auto s = fb.chips->script();
    s.appears_after_reset = false;
    fb.chips->set_script(s);
    fb.bus->unplug(fb.controller_at);
    fb.controller = std::make_shared<sim::Controller>(sim::with_boot_chips(fb.chips));
    fb.controller_at = fb.bus->attach(fb.controller);
  }
  // Enumerates through the bus's shared context, as a fresh look at what is plugged in now. A
  // failed enumeration is recorded as a test failure and yields an empty list, so size checks in
  // the caller fail too.
  std::vector<usb::UsbDev> devices() {
    usb::Context* ctx = nullptr;
    EXPECT_EQ(fb.bus->shared_context(ctx), 0);
    auto list = usb::enumerate(*ctx);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<usb::UsbDev>{};
  }
  // Members are initialised in the order they are declared. The bus is built on the clock, and env
  // is built from the bus, the clock and the emitter, so these must stay above env.
  tv::VirtualClock clock;
  sim::FlashBus fb;
  RecordingEmitter emitter;
  app_lib::Env env{*fb.bus, clock, &emitter};
  app_lib::FlashState state;
  std::vector<std::uint8_t> file;
  std::string path;
  std::ostringstream log;
};

// What the file asks to be written, region by region.
std::map<std::string, std::vector<std::uint8_t>> file_regions(const std::vector<std::uint8_t>& file) {
  // The result is dereferenced unchecked, so the input must be a file that parses. Labels used as
  // keys here must match the names the simulated chip gives its regions.
  const auto m = *mva::parse(file);
  std::map<std::string, std::vector<std::uint8_t>> out;
  out["FlashBoot"] = proto::build_mini_mva(m, file)->bytes;
  // The code payload is expected without its first 0x10000 bytes, so it must be at least that
  // long. The flashboot part is compared separately, through the mini MVA built above.
  const auto* code = mva::first_block(m, 2);
  out["Code"].assign(file.begin() + code->payload_file_offset + 0x10000,
                     file.begin() + code->payload_file_offset + code->payload_len);
  // Blocks 4 and 5 are taken whole, unlike the code block. Both must exist, since the returned
  // pointer is used directly.
  for (auto [id, label] : {std::pair{4, "Const"}, std::pair{5, "Config"}}) {
    const auto* b = mva::first_block(m, static_cast<std::uint8_t>(id));
    out[label].assign(file.begin() + b->payload_file_offset, file.begin() + b->payload_file_offset + b->payload_len);
  }
  return out;
}

// Compares what the chip holds with what the file asks for. The ASSERT macros need a void function
// and leave only this helper, so a caller goes on after a failure here.
void expect_image_is_file(const sim::BootChip& chip, const std::vector<std::uint8_t>& file) {
  const auto regions = chip.regions();
  for (const auto& [label, want] : file_regions(file)) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(regions.count(label));
    auto got = regions.at(label).image();
    // The size is checked first because std::equal reads want.size() bytes from got.
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    // An image may be longer than its payload, but only by zeros. With 10 payload bytes in a 16
    // byte image, bytes 0 to 9 must match and bytes 10 to 15 must be 0.
    EXPECT_TRUE(
        std::all_of(got.begin() + static_cast<std::ptrdiff_t>(want.size()), got.end(), [](auto b) { return b == 0; }));
  }
}

// The full path with all four regions: flashboot is both requested by the chip's flags and allowed
// by the options. Later tests vary one part of this run at a time.
TEST(FlashMva, ControllerInApplicationModeIsResetFlashedAndComesBack) {
  sim::BootScript script;
  script.basic = {{kAll, {}}};
  World w(script);
  auto report = w.flash(w.fb.controller_at.address, {.allow_flashboot = true});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE(report->wrote_flashboot && report->wrote_code && report->wrote_const && report->wrote_config);
  EXPECT_TRUE(w.fb.controller->reset_requested());

  auto chip = w.fb.chips->last();
  ASSERT_TRUE(chip);
  EXPECT_TRUE(chip->finished());
  EXPECT_THAT(chip->protocol_errors(), IsEmpty());
  expect_image_is_file(*chip, w.file);

  // Page-only lines first, then the job's lines, which also went to the log stream.
  const auto logs = w.emitter.logs();
  // Two page lines and at least one job line must be there, otherwise the fixed indexes and
  // job.back() below would read past the end.
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "[info] ACK 0x55 — chờ Unnamed Device 0000:2244…");
  // The bootloader attaches as a new device and gets the next address on the bus, so the message
  // must show that one and not the address the flash was started with.
  const auto boot_addr = w.fb.controller_at.address + 1;
  EXPECT_EQ(logs[1], fmt::format("[info] Boot device: Unnamed Device 0000:2244 bus 1 addr {}", boot_addr));
  // Skips the two page-only lines. The rest must equal the log stream exactly, in number, order
  // and text.
  std::vector<std::string> job(logs.begin() + 2, logs.end());
  std::istringstream in(w.log.str());
  std::vector<std::string> written;
  for (std::string line; std::getline(in, line);) written.push_back(line);
  EXPECT_EQ(written, job);
  EXPECT_EQ(job.back(), "[info] Firmware upload complete - chip rebooting");

  // One "upload-flags" right after the first BASIC reply; one progress event per chunk.
  EXPECT_EQ(w.emitter.count("upload-flags"), 1u);
  // Four regions are written and four events counted, so each region of this small file goes out
  // as a single chunk.
  EXPECT_EQ(w.emitter.count("flash-progress"), 4u);
  const auto flags_at =
      std::find_if(w.emitter.events.begin(), w.emitter.events.end(), [](auto& e) { return e.first == "upload-flags"; });
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(flags_at->second.dump(), R"({"code":true,"konst":true,"config":true,"flashboot":true,"raw":1431655765})");
  // Looks at the event directly before the flags, which proves that nothing was emitted between
  // the BASIC log line and "upload-flags".
  EXPECT_EQ(std::prev(flags_at)->second["msg"],
            "BASIC_CMD: flags [55 55 55 55] Code=true Const=true Config=true FBoot=true");

  EXPECT_EQ(check_steps(w.emitter, report), "");
  const auto steps = w.emitter.steps();
  EXPECT_EQ(steps.front().step, "check");
  EXPECT_EQ(steps.back().step, "finish");
  EXPECT_EQ(steps.back().state, "done");

  EXPECT_EQ(w.fb.bus->open_handles_total(), 0);
  EXPECT_EQ(w.fb.bus->claimed_interfaces_total(), 0);
  // The application comes back after the finish frame.
  w.clock.advance(std::chrono::seconds(1));
  auto devs = w.devices();
  ASSERT_EQ(devs.size(), 1u);
  // 0x8888 is the vendor id the controller has in application mode; the bootloader shows up as
  // 0000:2244.
  EXPECT_EQ(devs[0].vendor_id, 0x8888);
}

// The world's own controller stays plugged in beside the chip, so the test can also see that the
// neighbour on the bus was not reset.
TEST(FlashMva, ChipAlreadyInItsBootloaderIsNotReset) {
  World w;
  sim::BootScript script;
  // A product name of its own makes the log line prove that the text comes from the attached
  // device.
  script.product = "HID Boot";
  // Its controller comes back after the finish frame: a flash ends only with the unit running again.
  auto chip = std::make_shared<sim::BootChip>(
      script, [] { return std::make_shared<sim::Controller>(sim::ControllerConfig{}); });
  const auto at = w.fb.bus->attach(chip);
  auto report = w.flash(at.address);
  ASSERT_TRUE(report.ok()) << report.error();
  const auto logs = w.emitter.logs();
  EXPECT_EQ(logs[0], "[info] Chip đã ở Boot mode (0000:2244) — bỏ qua reset");
  EXPECT_EQ(logs[1], fmt::format("[info] Boot device: HID Boot 0000:2244 bus 1 addr {}", at.address));
  EXPECT_FALSE(w.fb.controller->reset_requested());
  EXPECT_TRUE(chip->finished());
  // The restart that was not needed shows as such on the step feed.
  EXPECT_EQ(check_steps(w.emitter, report), "");
  for (const auto& l : w.emitter.steps()) {
    if (l.step != "reset" && l.step != "wait") continue;
    EXPECT_EQ(l.state, "skipped");
    EXPECT_EQ(l.detail, "Chip đã ở Boot mode (0000:2244) — bỏ qua reset");
  }
}

// Each row breaks one thing and names the step that must report it. The rows also state whether
// USB traffic and a reset were allowed to happen before the failure.
TEST(FlashMva, FailuresBeforeAndAroundTheJob) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::uint8_t address;  // 0: the controller's
    std::string error;     // empty: any text (the system's own)
    bool usb_touched;
    bool reset_sent;
    const char* failed_step;
  };
  const std::vector<Case> cases = {
      {"missing file", [](World& w) { w.path = "/nonexistent/x.mva"; }, 0, "", false, false, "check"},
      {"file that does not parse",
       [](World& w) {
         tvtest::write_file(w.path, std::vector<std::uint8_t>{'M', 'V'});
       },
       0, "", false, false, "check"},
      {"a NUL in the path", [](World& w) { w.path += std::string(1, '\0'); }, 0,
       "Đường dẫn không hợp lệ: có ký tự NUL ở byte ", false, false, "check"},
      {"no device at the address", nullptr, 99, "không tìm thấy thiết bị tại bus 1 address 99", false, false, "reset"},
      {"bootloader never appears", [](World& w) { w.never_appears(); }, 0,
       "Timeout: không thấy bootloader 0000:2244 sau khi reset.", true, true, "wait"},
      // A file the job would refuse never restarts a working controller.
      {"wrong CRC, judged before the reset",
       [](World& w) { tvtest::write_file(w.path, tvtest::MvaBuilder().code(0, 100).bad_crc().build()); }, 0,
       "CRC file MVA sai", false, false, "check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.setup) c.setup(w);
    // The address is read after setup has run, because never_appears() replaces the controller and
    // with it controller_at.
    auto r = w.flash(c.address ? c.address : w.fb.controller_at.address);
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      // Only the start is compared: the NUL row ends before the byte position, and the timeout and
      // CRC rows leave room for further detail.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(w.fb.bus->transfer_count() > 0, c.usb_touched);
    EXPECT_EQ(w.fb.controller->reset_requested(), c.reset_sent);
    if (!c.reset_sent) {
      // Only the step feed speaks, and the controller is still in application mode where it was.
      EXPECT_THAT(w.emitter.without_steps(), IsEmpty());
      auto devs = w.devices();
      ASSERT_EQ(devs.size(), 1u);
      EXPECT_EQ(devs[0].vendor_id, 0x8888);
      EXPECT_EQ(devs[0].address, w.fb.controller_at.address);
    }
    EXPECT_EQ(check_steps(w.emitter, r), "");
    EXPECT_EQ(w.emitter.steps().back().step, c.failed_step);
    EXPECT_EQ(w.fb.bus->open_handles_total(), 0);
  }
}

// The expectation holds size, CRC and optionally the chip name of the file the user confirmed. A
// mismatch must end the run while the transfer count is still 0.
TEST(FlashMva, TheExpectIsCheckedBeforeAnyUsbTraffic) {
  const auto good = small_file();
  const auto m = *mva::parse(good);
  const proto::Expect same{good.size(), m.crc_computed};
  auto bad_crc = tvtest::MvaBuilder().code(0, 100).bad_crc().build();
  const auto bm = *mva::parse(bad_crc);
  auto changed = [](std::uint64_t size, std::uint16_t crc, std::uint64_t size2, std::uint16_t crc2) {
    return fmt::format(
        "file changed since inspection: expected {} bytes with CRC 0x{:04X}, found {} bytes with CRC "
        "0x{:04X}",
        size, crc, size2, crc2);
  };
  // The cast wraps 0xFFFF to 0, so the value differs from the real CRC in every case.
  const std::uint16_t other_crc = static_cast<std::uint16_t>(m.crc_computed + 1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::optional<proto::Expect> expect;
    std::string error;  // empty: the flash runs
  };
  const std::vector<Case> cases = {
      {"no expectation", good, std::nullopt, ""},
      {"the confirmed file", good, same, ""},
      {"another size", good, proto::Expect{good.size() + 1, m.crc_computed},
       changed(good.size() + 1, m.crc_computed, good.size(), m.crc_computed)},
      {"another CRC", good, proto::Expect{good.size(), other_crc},
       changed(good.size(), other_crc, good.size(), m.crc_computed)},
      // A swapped file is named as such even when its CRC is also broken.
      {"swapped for a file with a bad CRC", bad_crc, same,
       changed(good.size(), m.crc_computed, bad_crc.size(), bm.crc_computed)},
      // The inspected file itself had a bad CRC: the job's own text.
      {"confirmed file with a bad CRC", bad_crc, proto::Expect{bad_crc.size(), bm.crc_computed},
       fmt::format("CRC file MVA sai: tính 0x{:04X}, trong file 0x{:04X}", bm.crc_computed, bm.crc_stored)},
      // The confirm step showed the file's chip; the page sends it along.
      {"the confirmed chip", good, proto::Expect{good.size(), m.crc_computed, m.chip_name}, ""},
      {"another chip", good, proto::Expect{good.size(), m.crc_computed, "P20"},
       "the file is for chip " + m.chip_name + ", not P20"},
  };
  // Accepted rows must get as far as the reset; refused ones must leave the bus untouched and say
  // nothing outside the step feed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w({}, c.file);
    auto r = w.flash(w.fb.controller_at.address, {}, c.expect);
    EXPECT_EQ(check_steps(w.emitter, r), "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(w.fb.controller->reset_requested());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(w.fb.bus->transfer_count(), 0u);
    EXPECT_FALSE(w.fb.controller->reset_requested());
    EXPECT_THAT(w.emitter.without_steps(), IsEmpty());
    const auto steps = w.emitter.steps();
    // Two step events and no more: the second one fails the check, so no later step was ever
    // started.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].step, "check");
    EXPECT_EQ(steps[1].state, "failed");
    // Beside the refusal, what the worker found on disk.
    const json found = w.emitter.events.back().second["found"];
    EXPECT_EQ(found["size"], c.file.size());
    // The reported CRC is the computed one, not the one stored in the file; for the bad_crc rows
    // the two differ.
    EXPECT_EQ(found["crc"], mva::parse(c.file)->crc_computed);
    // small_file() sets version 3, shown as four bytes with the lowest first. The bad CRC file is
    // built without a version and reports null.
    EXPECT_EQ(found["version"], c.file == good ? json("03 00 00 00") : json(nullptr));
    EXPECT_TRUE(found["problem"].is_null());
  }
}

// A chip already in its bootloader needs no reset, so this run has no reset step to hide behind:
// the file itself must be judged before the first command.
TEST(FlashMva, ABadCrcIsRefusedBeforeAnyTransferToABootloaderToo) {
  World w({}, tvtest::MvaBuilder().code(0, 100).bad_crc().build());
  auto chip = std::make_shared<sim::BootChip>(sim::BootScript{}, nullptr);
  const auto at = w.fb.bus->attach(chip);
  auto r = w.flash(at.address);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("CRC file MVA sai: ", 0), 0u) << r.error();
  EXPECT_EQ(w.fb.bus->transfer_count(), 0u);
  EXPECT_THAT(chip->commands(), IsEmpty());
  EXPECT_EQ(w.emitter.steps().back().step, "check");
}

TEST(FlashMva, ResetWithoutAcknowledgementOnlyWarns) {
  World w;
  // A controller that ignores the reset request but whose bootloader shows up anyway.
  auto mute =
      std::make_shared<sim::PlainDevice>(0x8888, 0x0002, std::vector<std::string>{}, usb::ConfigDescriptor{},
                                         [&w](const sim::Setup& s, std::span<const std::uint8_t>, sim::BusPort& port) {
                                           // 0xA1 is a class request to an interface with data
                                           // towards the host, so this is the reading half of the
                                           // reset exchange. The device leaves the port and a
                                           // bootloader takes its place 500 ms later, in virtual
                                           // time.
                                           if (s.bm_request_type == 0xA1) {
                                             port.leave();
                                             port.attach_after(std::chrono::milliseconds(500), w.fb.chips->make());
                                             // The transfer succeeds with zeros only. Without 0x55
                                             // in the answer there is no acknowledgement, which
                                             // gives a warning and not an error.
                                             return sim::Transfer{s.w_length, std::vector<std::uint8_t>(s.w_length, 0)};
                                           }
                                           // Any other request is accepted in full and changes
                                           // nothing.
                                           return sim::Transfer{s.w_length, {}};
                                         });
  const auto at = w.fb.bus->attach(mute);
  auto r = w.flash(at.address);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(w.emitter.logs()[0], "[warn] Không thấy ACK — vẫn chờ 0000:2244…");
}

TEST(FlashMva, SecondFlashIsRefusedWithoutTouchingTheRunningOne) {
  World w;
  std::optional<tv::Result<proto::FlashReport>> second;
  // The hook runs inside the first flash while that one sleeps on the virtual clock, so no second
  // thread is needed. second is only set once the inner call has returned, so this relies on the
  // refusal coming back without sleeping.
  w.clock.set_on_sleep([&](tv::Duration, tv::Duration) {
    if (second) return;
    // Cancelling before the second call is the point of the order: if the refused call cleared the
    // flag, as an accepted flash does at its start, the first flash would run to its end.
    app_lib::cancel_flash(w.state);
    second = w.flash(w.fb.controller_at.address);
  });
  auto first = w.flash(w.fb.controller_at.address);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), "Another flash is already running");
  // The refused call left the cancel flag set, so the running job stops.
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Upload cancelled");
  EXPECT_FALSE(w.state.running->load());
  // The refused call said nothing on the running flash's step feed.
  EXPECT_EQ(check_steps(w.emitter, first), "");
}

// The question depends on the running state alone, so it must be gone after a success and after a
// failure alike.
TEST(FlashMva, ClosingTheWindowAsksOnlyWhileAFlashRuns) {
  World w;
  EXPECT_EQ(app_lib::close_question(w.state), std::nullopt);
  std::vector<std::optional<std::string>> asked;
  w.clock.set_on_sleep([&](tv::Duration, tv::Duration) {
    // Asks once, at the first sleep of the flash, and keeps the answer in a vector so that "never
    // asked" and "asked, no question" can be told apart.
    if (asked.empty()) asked.push_back(app_lib::close_question(w.state));
  });
  ASSERT_TRUE(w.flash(w.fb.controller_at.address).ok());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "A flash is running. Closing now leaves the controller in its bootloader.");
  EXPECT_EQ(app_lib::close_question(w.state), std::nullopt);
  // Nor after a flash that failed.
  w.path = "/nonexistent/x.mva";
  EXPECT_FALSE(w.flash(w.fb.controller_at.address).ok());
  EXPECT_EQ(app_lib::close_question(w.state), std::nullopt);
}

TEST(FlashMva, CancelBeforeOrDuringTheWait) {
  {
    // With no flash running the flag is cleared by the next flash.
    World w;
    app_lib::cancel_flash(w.state);
    EXPECT_TRUE(w.flash(w.fb.controller_at.address).ok());
  }
  {
    // During the bootloader wait: seen only by the job's first command.
    World w;
    w.clock.set_on_sleep([&](tv::Duration, tv::Duration) { app_lib::cancel_flash(w.state); });
    auto r = w.flash(w.fb.controller_at.address);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Upload cancelled");
    // The bootloader did appear, so last() has a chip, but the cancelled job must not have sent it
    // a single command.
    EXPECT_THAT(w.fb.chips->last()->commands(), IsEmpty());
    EXPECT_EQ(w.fb.bus->open_handles_total(), 0);
  }
}

// A failure at each transfer of a whole flash_mva: the right error or a
// tolerated one, no link left open, and the next flash_mva works.
TEST(FlashMva, FailureAtEveryTransferThenTheNextFlashWorks) {
  sim::BootScript script;
  script.basic = {{kAll, {}}};
  const proto::FlashOptions opt{.allow_flashboot = true};
  // The clean run below counts the transfers and notes where the job's own writes begin and end.
  // The loop then repeats the flash once per transfer, each time with a new world and a different
  // one failing.
  std::uint64_t total = 0, first_job = 0, last_job = 0;
  {
    World w(script);
    std::uint64_t n = 0;
    w.fb.bus->add_observer([&](const sim::TransferEvent& ev, const sim::Transfer&) {
      ++n;
      // Class writes (0x21) to an address other than the controller's are the job's commands to
      // the bootloader. Numbers start at 1, so 0 still means none was seen.
      if (ev.address != w.fb.controller_at.address && ev.setup.bm_request_type == 0x21) {
        if (!first_job) first_job = n;
        last_job = n;
      }
    });
    ASSERT_TRUE(w.flash(w.fb.controller_at.address, opt).ok());
    total = n;
  }
  ASSERT_GT(first_job, 0u);
  for (std::uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    World w(script);
    w.fb.bus->fail_transfer(k, LIBUSB_ERROR_PIPE);
    auto r = w.flash(w.fb.controller_at.address, opt);
    // If the job's writes were transfers 3 to 9, a failure at 3 to 8 must end the flash with "Pipe
    // error". At the last one, and outside the job, either outcome is accepted and only the
    // cleanup is checked.
    if (k >= first_job && k < last_job) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Pipe error");
    }
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
    EXPECT_EQ(check_steps(w.emitter, r), "");
    EXPECT_EQ(w.fb.bus->open_handles_total(), 0);
    EXPECT_EQ(w.fb.bus->claimed_interfaces_total(), 0);
    EXPECT_FALSE(w.state.running->load());

    // Whatever state the chip was left in, the next flash brings it home.
    w.clock.advance(std::chrono::seconds(2));
    auto devs = w.devices();
    ASSERT_EQ(devs.size(), 1u);
    // The unit may be in its application or still in its bootloader, under a new address, so the
    // retry uses the address just enumerated.
    auto again = w.flash(devs[0].address, opt);
    ASSERT_TRUE(again.ok()) << again.error();
    expect_image_is_file(*w.fb.chips->last(), w.file);
  }
}

// Success is the unit running its application on its own port after the
// finish frame; every other ending of a job that answered a report is
// "the unit did not come back to its application", failed on the Finish step.
TEST(FlashMva, OnlyAUnitBackInItsApplicationIsASuccess) {
  const std::string not_running = "the unit did not come back to its application";
  struct Case {
    const char* name;
    sim::BootScript script;
    bool start_in_bootloader;
    proto::FlashOptions options;
    std::string error;  // empty: the report
    const char* ended;
    const char* serial;  // read where the unit ended; empty: none
  };
  sim::BootScript nothing;
  // All flags are zero, so the chip requests no region and the job has nothing to write.
  nothing.basic = {{{0, 0, 0, 0}, {}}};
  sim::BootScript never_back;
  // One minute is longer than the flash waits for the unit, so the run ends with nothing on the
  // port.
  never_back.return_delay = std::chrono::minutes(1);
  const std::vector<Case> cases = {
      {"back in its application", {}, false, {}, "", "application", "KL-000001"},
      {"the chip asks for nothing", nothing, false, {}, not_running, "bootloader", ""},
      {"the chip asks for nothing, recovery unit", nothing, true, {}, not_running, "bootloader", ""},
      {"it never comes back", never_back, false, {}, not_running, "absent", ""},
      {"a dry run rehearses and stays in its bootloader", {}, false, {.dry_run = true}, "", "bootloader", ""},
      // A unit a failed flash left in its bootloader is followed by its port and read when back.
      {"recovery unit comes back with its serial", {}, true, {}, "", "application", "KL-000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.script);
    std::uint8_t address = w.fb.controller_at.address;
    if (c.start_in_bootloader) {
      // The port path is saved before the unplug, because the bootloader has to sit on the same
      // port as the controller it replaces. The unit is followed by that port and must end on
      // "1-1" in each row.
      const auto ports = w.fb.bus->ports_of(w.fb.controller_at);
      w.fb.bus->unplug(w.fb.controller_at);
      address = w.fb.bus->attach_on(ports, w.fb.chips->make()).address;
    }
    app_lib::UnitPlace ended;
    // Called directly, as World::flash has no parameter for the unit's final place. The place is
    // checked after failures too, so it must be filled in on both outcomes.
    auto r = app_lib::flash_mva(w.env, w.state, 1, address, w.path, c.options, &w.log, std::nullopt, &ended);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(r.err().kind, tv::ErrorKind::NotRunning);
    }
    EXPECT_EQ(app_lib::mode_name(ended.mode), std::string(c.ended));
    EXPECT_EQ(ended.serial, c.serial);
    EXPECT_EQ(ended.port, "1-1");
    EXPECT_EQ(check_steps(w.emitter, r), "");
    const auto steps = w.emitter.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().step, "finish");
    // A dry run counts as a success although the unit stays in its bootloader, and its last step
    // is "skipped" instead of "done".
    EXPECT_EQ(steps.back().state, c.error.empty() ? (c.options.dry_run ? "skipped" : "done") : "failed");
    EXPECT_EQ(w.fb.bus->open_handles_total(), 0);
  }
}

TEST(ResetToBootCommand, OpensAnyDeviceAndReportsTheAnswer) {
  World w;
  auto r = app_lib::reset_to_boot(w.env, 1, w.fb.controller_at.address, 0);
  ASSERT_TRUE(r.ok());
  // The first answer byte is 85, which is 0x55, the acknowledgement. The head holds 16 bytes of
  // the answer, while 256 bytes were sent.
  EXPECT_EQ(app_lib::encode(*r).dump(), R"({"sent_len":256,"set_ok":true,"set_err":null,"get_ok":true,"get_err":null,)"
                                        R"("resp_head":[85,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"ack":true})");
  EXPECT_EQ(w.fb.bus->open_handles_total(), 0);
  auto missing = app_lib::reset_to_boot(w.env, 1, 77, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "không tìm thấy thiết bị tại bus 1 address 77");
}

// Compares whole dumped strings, so renaming, reordering or dropping a field fails here before the
// page sees it.
TEST(FlashJson, RecordsInDeclarationOrder) {
  EXPECT_EQ(app_lib::encode(proto::LogEvent{"warn", "x"}).dump(), R"({"level":"warn","msg":"x"})");
  EXPECT_EQ(app_lib::encode(proto::ProgressEvent{"Code", 1, 3, 4096, 10000}).dump(),
            R"({"label":"Code","chunk_index":1,"total_chunks":3,"bytes_done":4096,"bytes_total":10000})");
  proto::ResetResult rr;
  // Only the fields that differ from the defaults are set; set_ok, get_ok and ack must start out
  // false.
  rr.sent_len = 4096;
  rr.set_err = "Pipe error";
  rr.get_err = "Operation timed out";
  rr.resp_head = {0, 0};
  EXPECT_EQ(app_lib::encode(rr).dump(),
            R"({"sent_len":4096,"set_ok":false,"set_err":"Pipe error","get_ok":false,"get_err":"Operation timed out",)"
            R"("resp_head":[0,0],"ack":false})");
  proto::FlashReport rep;
  // The four booleans match the bytes of raw: 0x55 at both ends and 0 between. 0x55000055 is
  // 1426063445 in decimal, as expected below.
  rep.flags = {true, false, false, true, 0x55000055};
  rep.wrote_code = true;
  rep.skipped = {"Const (cờ tắt)"};
  const json j = app_lib::encode(rep);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ElementsAre("flags", "basic", "wrote_flashboot", "wrote_code", "wrote_const", "wrote_config", "skipped"));
  EXPECT_EQ(j["flags"].dump(), R"({"code":true,"konst":false,"config":false,"flashboot":true,"raw":1426063445})");
  // The raw string needs its own delimiter, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(j["skipped"].dump(), R"j(["Const (cờ tắt)"])j");
  // The report's basic part was left at its default, and its bytes are still written out in full
  // length.
  EXPECT_EQ(j["basic"]["bytes"].size(), 56u);
}

}  // namespace
