// Event streams of real flash_mva runs on the simulated bus, in virtual time,
// kept in tests/fixtures as JSON lines. The page's tests replay these files, so
// a change of a back-end text or step shows up here first: the fresh stream
// must equal the committed one (recorded.hpp).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "mva_builder.hpp"
#include "recorded.hpp"
#include "sim/boot_chip.hpp"

#ifndef TONVALE_FIXTURES_DIR
#error "TONVALE_FIXTURES_DIR must name tests/fixtures"
#endif

namespace {

using app_lib::json;

// Each event as {"event", "payload"}, one JSON text per line.
class LineEmitter final : public app_lib::Emitter {
 public:
  void emit(std::string_view event, const json& payload) override {
    json line = json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    lines.push_back(dump(line));
    if (on_event) on_event(event, payload);
  }
  static std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }
  std::vector<std::string> lines;
  std::function<void(std::string_view, const json&)> on_event;
};

std::vector<std::uint8_t> fixture_file(bool bad_crc = false) {
  tvtest::MvaBuilder b;
  b.chip(0xB2, 0x16)
      .version(16)
      .code(0, 5000, {.flashboot_size = 0x400, .dual_bank_marker = 0x46})
      .constant(0x1F0000, 100)
      .config(0x1FF000, 300);
  if (bad_crc) b.bad_crc();
  return b.build();
}

struct Recording {
  const char* name;  // the fixture's file name without ".jsonl"
  std::vector<std::uint8_t> file;
  sim::BootScript script;
  const char* options;
  // The expectation the page sends; null: taken from the file itself.
  std::optional<json> expect;
  bool cancel_in_code = false;
  // Flash a bootloader already on the bus instead of the controller.
  bool target_in_bootloader = false;
};

// One flash_mva through the dispatcher, as the page calls it: its events and its answer.
std::vector<std::string> record(const Recording& run) {
  tv::VirtualClock clock;
  sim::FlashBus fb = sim::make_flash_bus(clock, run.script);
  const std::string path = tvtest::temp_path(std::string(run.name) + ".mva");
  tvtest::write_file(path, run.file);
  const auto model = *mva::parse(run.file);

  LineEmitter emitter;
  std::ostringstream log;
  app_lib::DispatcherOptions o;
  o.flash_log = &log;
  app_lib::Dispatcher dispatcher(app_lib::Env{*fb.bus, clock, &emitter}, o);
  if (run.cancel_in_code) {
    emitter.on_event = [&](std::string_view event, const json& payload) {
      if (event == "flash-progress" && payload["label"] == "Code") app_lib::cancel_flash(dispatcher.flash_state());
    };
  }
  json args = json::object();
  sim::DeviceRef target = fb.controller_at;
  if (run.target_in_bootloader) {
    // A unit an earlier flash left in its bootloader: its chip in the controller's port, which the controller returns
    // to.
    const auto ports = fb.bus->ports_of(fb.controller_at);
    fb.bus->unplug(fb.controller_at);
    target = fb.bus->attach_on(ports, fb.chips->make());
  }
  args["bus"] = target.bus;
  args["address"] = target.address;
  args["path"] = path;
  args["options"] = json::parse(run.options);
  args["expect"] = run.expect ? *run.expect : json{{"size", run.file.size()}, {"crc", model.crc_computed}};
  app_lib::Call call;
  call.name = "flash_mva";
  call.args_json = args.dump();
  const app_lib::Answer a = dispatcher.invoke_sync(call);

  std::vector<std::string> lines = std::move(emitter.lines);
  json last = json::object();
  if (a.ok) {
    last["answer"] = json::parse(a.body);
  } else {
    last["error"] = a.body;
  }
  lines.push_back(LineEmitter::dump(last));
  return lines;
}

TEST(FlashFixtures, RecordedStreamsMatchTheBackEnd) {
  const auto good = fixture_file();
  const auto good_model = *mva::parse(good);
  sim::BootScript all;
  all.basic = {{{0x55, 0x55, 0x55, 0x55}, {}}};
  sim::BootScript nothing;
  nothing.basic = {{{0, 0, 0, 0}, {}}};
  const std::vector<Recording> runs = {
      {"flash-ok", good, all, R"({"allow_flashboot":true})", std::nullopt},
      {"flash-dry-run", good, {}, R"({"dry_run":true})", std::nullopt},
      {"flash-crc-refused", fixture_file(true), {}, "{}", std::nullopt},
      {"flash-cancelled", good, {}, "{}", std::nullopt, true},
      // The file on disk is not the one inspected: one byte shorter there.
      {"flash-expect-mismatch", good, {}, "{}", json{{"size", good.size() + 1}, {"crc", good_model.crc_computed}}},
      {"flash-from-bootloader", good, {}, "{}", std::nullopt, false, true},
      // The chip asks for nothing: the unit stays in its bootloader, which is no success.
      {"flash-nothing-asked", good, nothing, "{}", std::nullopt},
  };
  for (const Recording& run : runs) {
    SCOPED_TRACE(run.name);
    const auto fresh = record(run);
    // Recorded twice in a row, a stream is the same: nothing in it depends on the moment.
    ASSERT_EQ(record(run), fresh);
    tvtest::check_recorded(fmt::format("{}/{}.jsonl", TONVALE_FIXTURES_DIR, run.name), fresh);
  }
}

}  // namespace
