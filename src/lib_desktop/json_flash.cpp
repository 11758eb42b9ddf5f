/*
 * Builds the JSON for what a flash or reset reports and passes job events to an emitter. Each
 * EmitterSink handler encodes its event and gives it, with the event's name, to send, the one
 * place that deals with a null emitter and with delivery errors. The encoders keep no state.
 */
#include "lib_desktop/json_flash.hpp"

#include "lib_desktop/json_mva.hpp"

namespace app_lib {

json encode(const proto::Flags& f) {
  return {{"code", f.code}, {"konst", f.konst}, {"config", f.config}, {"flashboot", f.flashboot}, {"raw", f.raw}};
}

json encode(const proto::LogEvent& e) {
  return {{"level", e.level}, {"msg", e.msg}};
}

json encode(const proto::ProgressEvent& e) {
  return {{"label", e.label},
          {"chunk_index", e.chunk_index},
          {"total_chunks", e.total_chunks},
          {"bytes_done", e.bytes_done},
          {"bytes_total", e.bytes_total}};
}

json encode(const proto::FoundFile& f) {
  json j;
  // Both arms are made json because a number and nullptr have no common type for the conditional.
  // The key stays present with null when the size is unknown.
  j["size"] = f.size ? json(*f.size) : json(nullptr);
  j["crc"] = f.crc ? json(*f.crc) : json(nullptr);
  j["version"] = or_null(f.version);
  j["problem"] = or_null(f.problem);
  // Only a file checked against a pinned SHA-256 carries it.
  if (f.sha256) j["sha256"] = *f.sha256;
  return j;
}

json encode(const proto::StepEvent& e) {
  // Step and state travel as names, so readers do not depend on the numeric values of the enums.
  json j = {{"step", proto::step_name(e.step)},
            {"state", proto::step_state_name(e.state)},
            {"detail", or_null(e.detail)},
            {"wait", e.wait ? json{{"what", e.wait->what}, {"ms", e.wait->ms}} : json(nullptr)}};
  // Only a refused file carries it.
  if (e.found) j["found"] = encode(*e.found);
  return j;
}

json encode(const proto::ResetResult& r) {
  return {{"sent_len", r.sent_len},
          {"set_ok", r.set_ok},
          {"set_err", or_null(r.set_err)},
          {"get_ok", r.get_ok},
          {"get_err", or_null(r.get_err)},
          {"resp_head", r.resp_head},
          {"ack", r.ack}};
}

// The flags and the basic body become nested objects through their own encoders; the other fields
// convert directly.
json encode(const proto::FlashReport& r) {
  return {{"flags", encode(r.flags)},   {"basic", encode(r.basic)},     {"wrote_flashboot", r.wrote_flashboot},
          {"wrote_code", r.wrote_code}, {"wrote_const", r.wrote_const}, {"wrote_config", r.wrote_config},
          {"skipped", r.skipped}};
}

void EmitterSink::send(const char* event, const json& payload) {
  // The payload is already built by now, so a null emitter saves the delivery but not the
  // encoding.
  if (!emitter_) return;
  // A failure to deliver an event never stops a flash.
  try {
    emitter_->emit(event, payload);
  } catch (...) {
  }
}

void EmitterSink::on_log(const proto::LogEvent& e) {
  send(kEventFlashLog, encode(e));
}
void EmitterSink::on_progress(const proto::ProgressEvent& e) {
  send(kEventFlashProgress, encode(e));
}
void EmitterSink::on_flags(const proto::Flags& f) {
  send(kEventUploadFlags, encode(f));
}
void EmitterSink::on_step(const proto::StepEvent& e) {
  send(kEventFlashStep, encode(e));
}

}  // namespace app_lib
