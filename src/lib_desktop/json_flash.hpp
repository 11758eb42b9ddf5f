#pragma once
// JSON of the flashing records and the adapter that turns a job's events into
// "flash-log", "flash-progress", "upload-flags" and "flash-step".
#include "lib_desktop/env.hpp"
#include "lib_desktop/json_encode.hpp"
#include "proto/events.hpp"
#include "proto/flash.hpp"
#include "proto/reset.hpp"

namespace app_lib {

json encode(const proto::Flags& f);
json encode(const proto::LogEvent& e);
json encode(const proto::ProgressEvent& e);
// {"size", "crc", "version", "problem"}, each null when not known, and
// "sha256" when one was pinned.
json encode(const proto::FoundFile& f);
// {"step", "state", "detail": text or null, "wait": null or {"what", "ms"}}, and
// "found" (the FoundFile) on a refused file only.
json encode(const proto::StepEvent& e);
json encode(const proto::ResetResult& r);
json encode(const proto::FlashReport& r);

inline constexpr const char* kEventFlashLog = "flash-log";
inline constexpr const char* kEventFlashProgress = "flash-progress";
inline constexpr const char* kEventUploadFlags = "upload-flags";
inline constexpr const char* kEventFlashStep = "flash-step";

// Forwards a job's events to an Emitter (which may be null: nobody listens).
class EmitterSink final : public proto::EventSink {
 public:
  explicit EmitterSink(Emitter* emitter) : emitter_(emitter) {}
  void on_log(const proto::LogEvent& e) override;
  void on_progress(const proto::ProgressEvent& e) override;
  void on_flags(const proto::Flags& f) override;
  void on_step(const proto::StepEvent& e) override;

 private:
  void send(const char* event, const json& payload);
  Emitter* emitter_;
};

}  // namespace app_lib
