#include "cli/events.hpp"

#include "cli/output_files.hpp"

namespace cli {

tv::Result<std::unique_ptr<EventsFile>> open_events_if_asked(CliContext& ctx, tv::Clock& clock) {
  if (ctx.events.empty()) return std::unique_ptr<EventsFile>();
  TV_ASSIGN_OR_RETURN(auto out, open_output(ctx, "events file", ctx.events, tv::OutputMode::Truncate));
  return std::make_unique<EventsFile>(std::move(out), clock);
}

void EventsFile::emit(std::string_view event, const app_lib::json& payload) {
  app_lib::json line;
  // The same monotonic clock as the USB trace's mono_ms, so the two line up.
  line["mono_ms"] = static_cast<double>(clock_.now().count()) / 1e6;
  line["event"] = event;
  line["payload"] = payload;
  out_->write(line.dump(-1, ' ', false, app_lib::json::error_handler_t::replace) + '\n');
}

}  // namespace cli
