#include "cli/events.hpp"

#include <fmt/format.h>

namespace cli {

tv::Result<std::unique_ptr<EventsFile>> EventsFile::open(const std::string& path, tv::Clock& clock) {
  auto out = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*out) return tv::err(tv::ErrorKind::Invalid, fmt::format("cannot write the events file {}", path));
  return std::make_unique<EventsFile>(std::move(out), clock);
}

tv::Result<std::unique_ptr<EventsFile>> open_events_if_asked(const std::string& path, tv::Clock& clock) {
  if (path.empty()) return std::unique_ptr<EventsFile>();
  return EventsFile::open(path, clock);
}

EventsFile::EventsFile(std::unique_ptr<std::ofstream> out, tv::Clock& clock) : out_(std::move(out)), clock_(clock) {}

void EventsFile::emit(std::string_view event, const app_lib::json& payload) {
  app_lib::json line;
  // The same monotonic clock as the USB trace's mono_ms, so the two line up.
  line["mono_ms"] = static_cast<double>(clock_.now().count()) / 1e6;
  line["event"] = event;
  line["payload"] = payload;
  const std::string text = line.dump(-1, ' ', false, app_lib::json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(mu_);
  *out_ << text << '\n';
  out_->flush();
}

}  // namespace cli
