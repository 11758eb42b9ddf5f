#pragma once
// A window's dispatcher on a simulated line, in virtual time, for the
// station's command tests and recorded streams: its events in order, a wait
// for the one the test needs, and a production log in a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/unit_record.hpp"
#include "mva_builder.hpp"
#include "sim/boot_chip.hpp"

namespace stationtest {

using app_lib::json;

struct Event {
  std::string name;
  json payload;
};

class Events final : public app_lib::Emitter {
 public:
  void emit(std::string_view event, const json& payload) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      all_.push_back({std::string(event), payload});
    }
    cv_.notify_all();
  }
  // Waits until `done` holds for the events so far. The limit only keeps a
  // broken run from hanging the suite; nothing is judged by the time it took.
  bool wait(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return done(all_); });
  }
  // Until a "station-run" says the run is over.
  bool wait_run_end() {
    return wait([](const std::vector<Event>& all) {
      for (const auto& e : all)
        if (e.name == "station-run" && !e.payload["running"].get<bool>()) return true;
      return false;
    });
  }
  std::vector<Event> all() const {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }
  std::vector<json> named(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : all())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_;
};

inline std::vector<std::uint8_t> line_file() {
  return tvtest::MvaBuilder()
      .chip(0xB2, 0x16)
      .version(7)
      .code(0, 9000, {.flashboot_size = 0x300})
      .constant(0x1F0000, 10)
      .config(0x1FF000, 20)
      .build();
}

// Opens a log like the shell does once the user has picked it: for appending.
inline tv::Result<tv::Fd> open_append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return tv::err(tv::ErrorKind::Output, "cannot open " + path);
  return tv::Fd(fd);
}

// Records read nothing from this machine: its name, the wall clock and the tool's version are pinned.
inline void pin_record(app_lib::RecordContext& c) {
  c.station = "bench-1";
  c.tool_version = "9.9.9";
  c.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797000000)); };
}

struct Rig {
  explicit Rig(std::vector<sim::BootScript> scripts, const std::string& name,
               std::function<tv::Result<tv::Fd>(const std::string&)> open_log = open_append)
      : fb(sim::make_fleet_bus(clock, scripts)),
        file(line_file()),
        model(*mva::parse(file)),
        path(tvtest::temp_path(name + ".mva")),
        log(tvtest::temp_path(name + ".jsonl")) {
    tvtest::write_file(path, file);
    std::remove(log.c_str());
    app_lib::DispatcherOptions o;
    o.open_log = std::move(open_log);
    o.adjust_record = pin_record;
    dispatcher = std::make_unique<app_lib::Dispatcher>(app_lib::Env{*fb.bus, clock, &events}, std::move(o));
  }
  explicit Rig(std::size_t n, const std::string& name) : Rig(std::vector<sim::BootScript>(n), name) {}

  // station_start's arguments for the pinned file; `extra` overrides.
  json start_args(const json& extra = json::object()) const {
    json a = {{"path", path},
              {"options", json::object()},
              {"expect", {{"size", file.size()}, {"crc", model.crc_computed}}},
              {"auto", false},
              {"ports", nullptr},
              {"log", log},
              {"operator", "Lan"},
              {"workOrder", "WO-22"}};
    for (const auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  app_lib::Answer call(const std::string& name, const json& args = json::object()) {
    app_lib::Call c;
    c.name = name;
    c.args_json = args.dump();
    return dispatcher->invoke_sync(c);
  }
  std::vector<json> log_lines() const {
    std::vector<json> out;
    for (const auto& l : read_lines(log)) out.push_back(json::parse(l));
    return out;
  }
  static std::vector<std::string> read_lines(const std::string& p) {
    std::vector<std::string> out;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return out;
    std::string cur;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c == '\n') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(c);
      }
    }
    std::fclose(f);
    return out;
  }

  tv::VirtualClock clock;
  sim::FleetBus fb;
  std::vector<std::uint8_t> file;
  mva::Mva model;
  std::string path;
  std::string log;
  Events events;
  std::unique_ptr<app_lib::Dispatcher> dispatcher;
};

}  // namespace stationtest
