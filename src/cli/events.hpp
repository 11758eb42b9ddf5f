#pragma once
// --events FILE: every event a job emits ("flash-log", "flash-progress",
// "upload-flags" and whatever else the back end sends) as one JSON line with
// its time, so a field report can be replayed beside the USB trace.
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "lib_desktop/env.hpp"

namespace cli {

class EventsFile final : public app_lib::Emitter {
 public:
  // Truncates the file; the error names it.
  static tv::Result<std::unique_ptr<EventsFile>> open(const std::string& path, tv::Clock& clock);
  EventsFile(std::unique_ptr<std::ofstream> out, tv::Clock& clock);
  void emit(std::string_view event, const app_lib::json& payload) override;

 private:
  std::unique_ptr<std::ofstream> out_;
  tv::Clock& clock_;
  std::mutex mu_;
};

// The --events file when one was asked for (`path` not empty), else none.
tv::Result<std::unique_ptr<EventsFile>> open_events_if_asked(const std::string& path, tv::Clock& clock);

// Hands every event to each emitter in turn.
class TeeEmitter final : public app_lib::Emitter {
 public:
  explicit TeeEmitter(std::vector<app_lib::Emitter*> to) : to_(std::move(to)) {}
  void emit(std::string_view event, const app_lib::json& payload) override {
    for (auto* e : to_)
      if (e) e->emit(event, payload);
  }

 private:
  std::vector<app_lib::Emitter*> to_;
};

}  // namespace cli
