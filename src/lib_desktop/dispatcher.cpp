#include "lib_desktop/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "lib_desktop/args.hpp"
#include "lib_desktop/download.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_download.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/json_mva.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/monitor.hpp"
#include "lib_desktop/mva_info.hpp"
#include "lib_desktop/state.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace app_lib {

namespace {

using args::ArgDef;
using args::Kind;
using args::Value;
using Values = std::vector<Value>;

std::uint8_t u8(const Value& v) {
  return static_cast<std::uint8_t>(std::get<std::uint64_t>(v));
}
std::uint16_t u16(const Value& v) {
  return static_cast<std::uint16_t>(std::get<std::uint64_t>(v));
}
std::uint64_t u64(const Value& v) {
  return std::get<std::uint64_t>(v);
}
std::string& str(Value& v) {
  return std::get<std::string>(v);
}
std::vector<std::uint8_t>& bytes(Value& v) {
  return std::get<std::vector<std::uint8_t>>(v);
}

tv::Result<json> answer(tv::Result<std::vector<std::uint8_t>> r) {
  if (!r) return r.err();
  return json(*r);  // an array of numbers
}

tv::Result<json> answer(tv::Result<std::vector<usb::UsbDev>> r) {
  if (!r) return r.err();
  json out = json::array();
  for (const auto& d : *r) out.push_back(encode(d));
  return out;
}

template <class T>
tv::Result<json> answer(tv::Result<T> r) {
  if (!r) return r.err();
  return json(encode(*r));
}

// Text of whatever escaped a body, as the pool boundary reports it.
std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_(idle) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (auto& [id, t] : live_) all.push_back(std::move(t));
    live_.clear();
    for (auto& t : retired_) all.push_back(std::move(t));
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    ended.swap(retired_);
    // Every waiting job needs a waiting thread of its own, or one more thread.
    if (jobs_.size() > waiting_ && live_.size() < max_threads_) {
      std::thread t([this] { work(); });
      const auto id = t.get_id();
      live_.emplace(id, std::move(t));
    }
    cv_.notify_one();
  }
  for (auto& t : ended) t.join();  // already out of work(): returns at once
}

std::size_t BlockingPool::threads() {
  std::lock_guard<std::mutex> lk(mu_);
  return live_.size();
}

std::size_t BlockingPool::idle_threads() {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

void BlockingPool::work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++waiting_;
    cv_.wait_for(lk, idle_, [&] { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) break;  // idle too long, or stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
  // Hand our own handle over for joining; the destructor may have taken it already.
  auto self = live_.find(std::this_thread::get_id());
  if (self != live_.end()) {
    retired_.push_back(std::move(self->second));
    live_.erase(self);
  }
}

namespace {

// Delivers the answers made at once (cancel_flash, cancel_download) on a thread of their own, so
// that they never wait behind an inline command or a busy blocking pool.
class AnswerThread {
 public:
  AnswerThread() : thread_([this] { loop(); }) {}
  ~AnswerThread() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> deliver) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(deliver));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every answer delivered
      auto deliver = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      deliver();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

struct Dispatcher::Impl {
  using Body = tv::Result<json> (*)(Impl&, Values&);
  enum class Runs { Inline, Task, AtOnce };
  struct Command {
    const char* name;
    std::vector<ArgDef> defs;
    Runs runs;
    Body body;
    // What a task body that throws answers: "{prefix}{error}".
    const char* panic_prefix = nullptr;
  };

  Impl(Env e, DispatcherOptions o) : env(e), options(std::move(o)), pool(options.pool_threads, options.pool_idle) {}

  Env env;
  DispatcherOptions options;
  UsbState usb;
  FlashState flash;
  // cancel_download counts up; a download started before the count moved stops.
  std::atomic<std::uint64_t> download_cancels{0};

  // Inline commands: one thread, arrival order.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Call, Responder>> queue;
  bool stopping = false;
  std::thread command_thread;
  BlockingPool pool;
  AnswerThread answers;

  // Runs on the blocking pool, so the command thread keeps serving the other
  // commands meanwhile; the page follows it through "download-progress".
  tv::Result<json> download(const std::string& url) {
    DownloadOptions o = options.download;
    if (o.clock == nullptr) o.clock = &env.clock;
    const std::uint64_t cancels = download_cancels.load();
    DownloadProgressEvents events(env.emitter, *o.clock);
    o.on_progress = [this, cancels, &events, then = options.download.on_progress](const DownloadProgress& p) {
      if (!p.finished && download_cancels.load() != cancels) return false;
      events.report(p);
      return !then || then(p);
    };
    auto r = download_mva_url(url, o);
    if (!r) return r.err();
    return json(*r);
  }

  static const std::vector<Command>& table();
  static const Command* find(const std::string& name) {
    for (const auto& c : table()) {
      if (name == c.name) return &c;
    }
    return nullptr;
  }

  Answer run(const Command& cmd, Call& call) {
    args::Payload payload;
    payload.json = call.args_json;
    payload.raw = call.raw_payload ? &*call.raw_payload : nullptr;
    payload.bulk = &call.bulk_bytes;
    auto values = args::decode(cmd.name, cmd.defs, payload);
    if (!values) return Answer{false, values.error()};
    tv::Result<json> r = tv::err("");
    if (cmd.panic_prefix != nullptr) {
      try {
        r = cmd.body(*this, *values);
      } catch (...) {
        return Answer{false, cmd.panic_prefix + panic_text(std::current_exception())};
      }
    } else {
      try {
        r = cmd.body(*this, *values);
      } catch (...) {
        return Answer{false, fmt::format("{} failed: {}", cmd.name, panic_text(std::current_exception()))};
      }
    }
    if (!r) return Answer{false, r.error()};
    return Answer{true, r->dump(-1, ' ', false, json::error_handler_t::replace)};
  }

  Answer run_named(Call& call) {
    const Command* cmd = find(call.name);
    if (cmd == nullptr) return Answer{false, fmt::format("Command {} not found", call.name)};
    return run(*cmd, call);
  }

  void command_loop() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      auto [call, respond] = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      Answer a = run_named(call);
      respond(std::move(a));
      lk.lock();
    }
  }
};

const std::vector<Dispatcher::Impl::Command>& Dispatcher::Impl::table() {
  static const std::vector<Command> commands = {
      {"list_devices", {}, Runs::Inline, [](Impl& d, Values&) { return answer(list_devices(d.env)); }},
      {"hid_request_device",
       {{"vendorId", Kind::U16}, {"productId", Kind::U16}},
       Runs::Inline,
       [](Impl& d, Values& v) -> tv::Result<json> {
         auto r = hid_request_device(d.env, d.usb, u16(v[0]), u16(v[1]));
         if (!r) return r.err();
         return json(*r);
       }},
      {"hid_check_device",
       {},
       Runs::Inline,
       [](Impl& d, Values&) -> tv::Result<json> { return json(hid_check_device(d.usb)); }},
      {"hid_disconnect_device",
       {},
       Runs::Inline,
       [](Impl& d, Values&) -> tv::Result<json> {
         hid_disconnect_device(d.usb);
         return json(nullptr);
       }},
      {"hid_send_report",
       {{"reportId", Kind::U8}, {"data", Kind::Bytes}},
       Runs::Inline,
       [](Impl& d, Values& v) -> tv::Result<json> {
         auto r = hid_send_report(d.usb, u8(v[0]), bytes(v[1]));
         if (!r) return r.err();
         return json(nullptr);
       }},
      {"hid_receive_feature_report",
       {{"reportId", Kind::U8}, {"length", Kind::U64}},
       Runs::Inline,
       [](Impl& d, Values& v) { return answer(hid_receive_feature_report(d.usb, u8(v[0]), u64(v[1]))); }},
      {"get_report",
       {{"bus", Kind::U8}, {"address", Kind::U8}, {"kind", Kind::String}, {"len", Kind::U64}},
       Runs::Inline,
       [](Impl& d, Values& v) { return answer(get_report(d.env, u8(v[0]), u8(v[1]), str(v[2]), u64(v[3]))); }},
      {"send_report",
       {{"bus", Kind::U8}, {"address", Kind::U8}, {"kind", Kind::String}, {"data", Kind::Bytes}, {"padTo", Kind::U64}},
       Runs::Inline,
       [](Impl& d, Values& v) -> tv::Result<json> {
         auto r = send_report(d.env, u8(v[0]), u8(v[1]), str(v[2]), bytes(v[3]), u64(v[4]));
         if (!r) return r.err();
         return json(*r);
       }},
      {"read_report_descriptor",
       {{"bus", Kind::U8}, {"address", Kind::U8}},
       Runs::Inline,
       [](Impl& d, Values& v) { return answer(read_report_descriptor(d.env, u8(v[0]), u8(v[1]))); }},
      {"wait_for_boot",
       {{"known", Kind::Strings}, {"timeoutMs", Kind::U64}, {"vendorId", Kind::OptU16}},
       Runs::Inline,
       [](Impl& d, Values& v) -> tv::Result<json> {
         std::optional<std::uint16_t> vendor;
         if (!std::holds_alternative<std::monostate>(v[2])) vendor = u16(v[2]);
         auto r = wait_for_boot(d.env, std::get<std::vector<std::string>>(v[0]), u64(v[1]), vendor);
         if (!r) return r.err();
         if (!*r) return json(nullptr);
         return encode(**r);
       }},
      {"get_monitor_data",
       {{"bus", Kind::U8}, {"address", Kind::U8}},
       Runs::Task,
       [](Impl& d, Values& v) { return answer(get_monitor_data(d.env, u8(v[0]), u8(v[1]), d.options.monitor_diag)); },
       "Task panicked: "},
      {"inspect_mva",
       {{"path", Kind::String}},
       Runs::Inline,
       [](Impl&, Values& v) { return answer(inspect_mva(str(v[0]))); }},
      {"save_temp_mva",
       {{"bytes", Kind::Bytes}},
       Runs::Inline,
       [](Impl& d, Values& v) -> tv::Result<json> {
         auto r = save_temp_mva(bytes(v[0]), d.options.download.temp_dir);
         if (!r) return r.err();
         return json(*r);
       }},
      {"download_mva_url",
       {{"url", Kind::String}},
       Runs::Task,
       [](Impl& d, Values& v) -> tv::Result<json> { return d.download(str(v[0])); }},
      {"cancel_download",
       {},
       Runs::AtOnce,
       [](Impl& d, Values&) -> tv::Result<json> {
         ++d.download_cancels;
         return json(nullptr);
       }},
      {"reset_to_boot",
       {{"bus", Kind::U8}, {"address", Kind::U8}, {"payloadLen", Kind::U64}},
       Runs::Inline,
       [](Impl& d, Values& v) { return answer(reset_to_boot(d.env, u8(v[0]), u8(v[1]), u64(v[2]))); }},
      {"flash_mva",
       {{"bus", Kind::U8},
        {"address", Kind::U8},
        {"path", Kind::String},
        {"options", Kind::FlashOptions},
        {"expect", Kind::OptExpect}},
       Runs::Task,
       [](Impl& d, Values& v) {
         auto f = std::get<args::FlashOptionFlags>(v[3]);
         proto::FlashOptions o;
         o.dry_run = f.dry_run;
         o.allow_flashboot = f.allow_flashboot;
         o.ignore_flags = f.ignore_flags;
         std::optional<proto::Expect> expect;
         if (const auto* e = std::get_if<args::ExpectFields>(&v[4])) expect = proto::Expect{e->size, e->crc};
         return answer(flash_mva(d.env, d.flash, u8(v[0]), u8(v[1]), str(v[2]), o, d.options.flash_log, expect));
       },
       "luồng nạp lỗi: "},
      {"cancel_flash",
       {},
       Runs::AtOnce,
       [](Impl& d, Values&) -> tv::Result<json> {
         cancel_flash(d.flash);
         return json(nullptr);
       }},
  };
  return commands;
}

Dispatcher::Dispatcher(Env env, DispatcherOptions options) : impl_(std::make_unique<Impl>(env, std::move(options))) {
  impl_->command_thread = std::thread([this] { impl_->command_loop(); });
}

Dispatcher::~Dispatcher() {
  std::deque<std::pair<Call, Responder>> dropped;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
  }
  impl_->cv.notify_all();
  // A running flash or download ends at its next check instead of holding the shutdown.
  cancel_flash(impl_->flash);
  ++impl_->download_cancels;
  impl_->command_thread.join();
  for (auto& [call, respond] : dropped) respond(Answer{false, "Command " + call.name + " was not run: shutting down"});
  // The pool's destructor waits for the bodies still running.
}

void Dispatcher::invoke(Call call, Responder respond) {
  const Impl::Command* cmd = Impl::find(call.name);
  if (cmd != nullptr && cmd->runs == Impl::Runs::AtOnce) {
    // Only stores a flag: done here, at once, even while an inline command runs.
    Answer a = impl_->run(*cmd, call);
    impl_->answers.post([respond = std::move(respond), a = std::move(a)]() mutable { respond(std::move(a)); });
    return;
  }
  if (cmd != nullptr && cmd->runs == Impl::Runs::Task) {
    impl_->pool.submit([this, cmd, call = std::move(call), respond = std::move(respond)]() mutable {
      respond(impl_->run(*cmd, call));
    });
    return;
  }
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->queue.emplace_back(std::move(call), std::move(respond));
  }
  impl_->cv.notify_one();
}

Answer Dispatcher::invoke_sync(Call call) {
  return impl_->run_named(call);
}

UsbState& Dispatcher::usb_state() {
  return impl_->usb;
}
FlashState& Dispatcher::flash_state() {
  return impl_->flash;
}
std::size_t Dispatcher::pool_threads() {
  return impl_->pool.threads();
}

}  // namespace app_lib
