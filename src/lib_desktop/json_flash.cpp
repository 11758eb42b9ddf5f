#include "lib_desktop/json_flash.hpp"

#include "lib_desktop/json_mva.hpp"

namespace app_lib {

namespace {

json text_or_null(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

}  // namespace

json encode(const proto::Flags& f) {
  json j = json::object();
  j["code"] = f.code;
  j["konst"] = f.konst;
  j["config"] = f.config;
  j["flashboot"] = f.flashboot;
  j["raw"] = f.raw;
  return j;
}

json encode(const proto::LogEvent& e) {
  json j = json::object();
  j["level"] = e.level;
  j["msg"] = e.msg;
  return j;
}

json encode(const proto::ProgressEvent& e) {
  json j = json::object();
  j["label"] = e.label;
  j["chunk_index"] = e.chunk_index;
  j["total_chunks"] = e.total_chunks;
  j["bytes_done"] = e.bytes_done;
  j["bytes_total"] = e.bytes_total;
  return j;
}

json encode(const proto::StepEvent& e) {
  json j = json::object();
  j["step"] = proto::step_name(e.step);
  j["state"] = proto::step_state_name(e.state);
  j["detail"] = text_or_null(e.detail);
  if (e.wait) {
    json w = json::object();
    w["what"] = e.wait->what;
    w["ms"] = e.wait->ms;
    j["wait"] = std::move(w);
  } else {
    j["wait"] = nullptr;
  }
  return j;
}

json encode(const proto::ResetResult& r) {
  json j = json::object();
  j["sent_len"] = r.sent_len;
  j["set_ok"] = r.set_ok;
  j["set_err"] = text_or_null(r.set_err);
  j["get_ok"] = r.get_ok;
  j["get_err"] = text_or_null(r.get_err);
  json head = json::array();
  for (auto b : r.resp_head) head.push_back(b);
  j["resp_head"] = std::move(head);
  j["ack"] = r.ack;
  return j;
}

json encode(const proto::FlashReport& r) {
  json j = json::object();
  j["flags"] = encode(r.flags);
  j["basic"] = encode(r.basic);
  j["wrote_flashboot"] = r.wrote_flashboot;
  j["wrote_code"] = r.wrote_code;
  j["wrote_const"] = r.wrote_const;
  j["wrote_config"] = r.wrote_config;
  json skipped = json::array();
  for (const auto& s : r.skipped) skipped.push_back(s);
  j["skipped"] = std::move(skipped);
  return j;
}

void EmitterSink::send(const char* event, const json& payload) {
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
