#pragma once
// --events FILE: every event a job emits ("flash-log", "flash-progress",
// "upload-flags" and whatever else the back end sends) as one JSON line with
// its time, so a field report can be replayed beside the USB trace.
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "common/clock.hpp"
#include "common/output_file.hpp"
#include "common/result.hpp"
#include "lib_desktop/env.hpp"

namespace cli {

class EventsFile final : public app_lib::Emitter {
 public:
  EventsFile(std::shared_ptr<tv::OutputFile> out, tv::Clock& clock) : out_(std::move(out)), clock_(clock) {}
  void emit(std::string_view event, const app_lib::json& payload) override;

 private:
  std::shared_ptr<tv::OutputFile> out_;
  tv::Clock& clock_;
};

// The --events file when one was asked for, else none: truncated, and kept in
// `ctx` so that a failed write is reported when the command ends.
tv::Result<std::unique_ptr<EventsFile>> open_events_if_asked(CliContext& ctx, tv::Clock& clock);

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
