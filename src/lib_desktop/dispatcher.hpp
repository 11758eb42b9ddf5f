#pragma once
// The single entry for the page's command calls: exact name matching,
// argument decoding in table order, inline commands one at a time on the
// command thread, task commands on the blocking pool.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib_desktop/env.hpp"

namespace app_lib {

struct Call {
  std::string name;
  // The payload as JSON text (normally an object).
  std::string args_json = "{}";
  // Set when the page sent a raw bytes payload instead of JSON.
  std::optional<std::vector<std::uint8_t>> raw_payload;
  // Byte arguments that the bridge carried in a compact envelope and expanded
  // natively; a key here stands for the same key of args_json.
  std::map<std::string, std::vector<std::uint8_t>> bulk_bytes;
};

struct Answer {
  bool ok = false;
  std::string body;  // JSON text of the value when ok, else the error text
};

using Responder = std::function<void(Answer)>;

class Dispatcher {
 public:
  explicit Dispatcher(Env env);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the call and returns at once; `respond` runs exactly once, on a
  // worker thread. Inline commands run in arrival order on one command thread;
  // cancel_flash bypasses that queue so it takes effect at once.
  void invoke(Call call, Responder respond);

  // Runs the call to completion on the calling thread (CLI and tests).
  Answer invoke_sync(Call call);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib
