// Every command through the dispatcher on a simulated bus, and how calls are
// scheduled: inline commands one at a time in arrival order on the command
// thread, tasks (downloads among them) and the cancels beside them, a throwing
// body caught at the pool.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gate.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_mva.hpp"
#include "lib_desktop/mva_info.hpp"
#include "mva_builder.hpp"
#include "sim/boot_chip.hpp"
#include "sim/boot_device.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

namespace fs = std::filesystem;
using app_lib::Answer;
using app_lib::Call;
using app_lib::json;

using gate_test::Gate;
using gate_test::kGuard;

class RecordingEmitter final : public app_lib::Emitter {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard<std::mutex> lk(mu);
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

Call make_call(std::string name, std::string args = "{}") {
  Call c;
  c.name = std::move(name);
  c.args_json = std::move(args);
  return c;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    char tmpl[] = "/tmp/tv-dispatch-XXXXXX";
    dir = ::mkdtemp(tmpl);
    controller = std::make_shared<sim::Controller>();
    ctl = bus.attach(controller);
    bus.add_observer([this](const sim::TransferEvent& ev, const sim::Transfer&) {
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back(ev);
    });
    app_lib::DispatcherOptions o;
    o.temp_dir = dir;
    o.flash_log = &flash_log;
    o.monitor_diag = &diag;
    dispatcher = std::make_unique<app_lib::Dispatcher>(app_lib::Env{bus, clock, &events}, o);
  }
  ~DispatchTest() override {
    dispatcher.reset();
    fs::remove_all(dir);
  }

  Answer sync(const std::string& name, const std::string& args = "{}") {
    return dispatcher->invoke_sync(make_call(name, args));
  }
  // Through the queue, as the window calls; the answer is awaited.
  std::future<std::pair<Answer, std::thread::id>> later(Call c) {
    auto p = std::make_shared<std::promise<std::pair<Answer, std::thread::id>>>();
    auto f = p->get_future();
    dispatcher->invoke(std::move(c), [p](Answer a) { p->set_value({std::move(a), std::this_thread::get_id()}); });
    return f;
  }
  Answer async(const std::string& name, const std::string& args = "{}") {
    auto f = later(make_call(name, args));
    EXPECT_EQ(f.wait_for(kGuard), std::future_status::ready);
    return f.get().first;
  }
  sim::TransferEvent last_sent() {
    std::lock_guard<std::mutex> lk(mu);
    return sent.back();
  }
  std::string mva_file(const std::string& name) {
    tvtest::MvaBuilder b;
    b.chip(0xB2, 0x16)
        .version(16)
        .code(0, 5000, {.flashboot_size = 0x400})
        .constant(0x1F0000, 100)
        .config(0x1FF000, 300);
    auto bytes = b.build();
    auto path = (dir / name).string();
    tvtest::write_file(path, bytes);
    return path;
  }

  fs::path dir;
  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  std::shared_ptr<sim::Controller> controller;
  sim::DeviceRef ctl;
  RecordingEmitter events;
  std::ostringstream flash_log, diag;
  std::mutex mu;
  std::vector<sim::TransferEvent> sent;
  std::unique_ptr<app_lib::Dispatcher> dispatcher;
};

TEST_F(DispatchTest, DeviceCommandsCarryTheirArgumentsToTheBus) {
  auto list = async("list_devices");
  ASSERT_TRUE(list.ok) << list.body;
  auto devices = json::parse(list.body);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["bus"], 1);
  EXPECT_EQ(devices[0]["address"], ctl.address);
  EXPECT_EQ(devices[0]["vendor_id"], 0x8888);

  auto desc = async("read_report_descriptor", R"({"bus":1,"address":1})");
  ASSERT_TRUE(desc.ok) << desc.body;
  EXPECT_EQ(json::parse(desc.body), json(sim::Controller::default_report_descriptor()));

  auto got = async("get_report", R"({"bus":1,"address":1,"kind":"feature","len":8})");
  ASSERT_TRUE(got.ok) << got.body;
  EXPECT_EQ(got.body, "[0,0,0,0,0,0,0,0]");
  EXPECT_EQ(last_sent().setup.w_value >> 8, 3);
  EXPECT_EQ(last_sent().setup.w_length, 8);

  auto put = async("send_report", R"({"bus":1,"address":1,"kind":"output","data":[7,8,9],"padTo":16})");
  ASSERT_TRUE(put.ok) << put.body;
  auto out = last_sent();
  EXPECT_EQ(out.setup.w_value >> 8, 2);
  EXPECT_EQ(put.body, std::to_string(out.out.size()));
  ASSERT_GE(out.out.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.out.begin(), out.out.begin() + 3), (std::vector<std::uint8_t>{7, 8, 9}));

  auto gone = async("get_report", R"({"bus":1,"address":77,"kind":"input","len":8})");
  EXPECT_FALSE(gone.ok);
  EXPECT_FALSE(gone.body.empty());
  EXPECT_EQ(bus.open_handles_total(), 0);
}

TEST_F(DispatchTest, TheConnectedDeviceLivesBetweenCalls) {
  EXPECT_EQ(async("hid_request_device", R"({"vendorId":34952,"productId":1})").body, "true");
  EXPECT_EQ(async("hid_check_device").body, "true");
  auto sendr = async("hid_send_report", R"({"reportId":0,"data":[165,90]})");
  ASSERT_TRUE(sendr.ok) << sendr.body;
  EXPECT_EQ(sendr.body, "null");
  EXPECT_EQ(last_sent().setup.bm_request_type, 0x21);
  auto feat = async("hid_receive_feature_report", R"({"reportId":0,"length":4})");
  ASSERT_TRUE(feat.ok) << feat.body;
  EXPECT_TRUE(json::parse(feat.body).is_array());
  EXPECT_EQ(async("hid_disconnect_device").body, "null");
  EXPECT_EQ(async("hid_check_device").body, "false");
  EXPECT_EQ(bus.open_handles_total(), 0);
}

TEST_F(DispatchTest, BootloaderWaitResetAndMonitor) {
  auto meters = async("get_monitor_data", R"({"bus":1,"address":1})");
  ASSERT_TRUE(meters.ok) << meters.body;
  auto m = json::parse(meters.body);
  EXPECT_TRUE(m.contains("in_l"));
  EXPECT_TRUE(m["peak"].is_boolean());

  auto reset = async("reset_to_boot", R"({"bus":1,"address":1,"payloadLen":256})");
  ASSERT_TRUE(reset.ok) << reset.body;
  EXPECT_EQ(json::parse(reset.body)["ack"], true);
  // The bootloader comes up a moment later; the wait sees it in virtual time.
  auto boot = async("wait_for_boot", R"({"known":["1:1"],"timeoutMs":5000})");
  ASSERT_TRUE(boot.ok) << boot.body;
  auto dev = json::parse(boot.body);
  EXPECT_EQ(dev["vendor_id"], 0);
  EXPECT_EQ(dev["product_id"], 0x2244);
}

TEST_F(DispatchTest, FirmwareFileCommands) {
  auto path = mva_file("fw.mva");
  auto info = async("inspect_mva", json({{"path", path}}).dump());
  ASSERT_TRUE(info.ok) << info.body;
  EXPECT_EQ(info.body, app_lib::encode(*app_lib::inspect_mva(path)).dump());
  auto missing = async("inspect_mva", json({{"path", (dir / "none.mva").string()}}).dump());
  EXPECT_FALSE(missing.ok);

  auto saved = async("save_temp_mva", R"({"bytes":[1,2,3]})");
  ASSERT_TRUE(saved.ok) << saved.body;
  // The dispatcher's own folder under the temporary directory.
  ASSERT_TRUE(dispatcher->firmware_folder().path());
  const auto temp = (*dispatcher->firmware_folder().path() / "cloud_firmware.mva").string();
  EXPECT_EQ(fs::path(temp).parent_path().parent_path(), dir);
  EXPECT_EQ(saved.body, json(temp).dump());
  EXPECT_EQ(read_all(temp), "\x01\x02\x03");

  // Bytes expanded by the bridge stand for the JSON key.
  Call bulk = make_call("save_temp_mva", "{}");
  bulk.bulk_bytes["bytes"] = std::vector<std::uint8_t>(8u << 20, 0x5A);
  auto f = later(std::move(bulk));
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  auto big = f.get().first;
  ASSERT_TRUE(big.ok) << big.body;
  EXPECT_EQ(fs::file_size(temp), 8u << 20);

  auto refused = async("download_mva_url", R"({"url":"file:///etc/hostname"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body.rfind("HTTP download fail: ", 0), 0u) << refused.body;
  EXPECT_EQ(fs::file_size(temp), 8u << 20);
}

class FlashDispatchTest : public DispatchTest {
 protected:
  FlashDispatchTest() {
    // Its controller comes back after the finish frame: a flash ends only with the unit running again.
    chip = std::make_shared<sim::BootChip>(sim::BootScript{},
                                           [] { return std::make_shared<sim::Controller>(sim::ControllerConfig{}); });
    boot = bus.attach(chip);
  }
  std::string flash_args(const std::string& path, const std::string& options) {
    return fmt::format(R"({{"bus":1,"address":{},"path":{},"options":{}}})", boot.address, json(path).dump(), options);
  }
  std::shared_ptr<sim::BootChip> chip;
  sim::DeviceRef boot;
};

TEST_F(FlashDispatchTest, FlashRunsAsATaskWithEventsAndItsOptions) {
  auto path = mva_file("fw.mva");
  // A dry run ([true]) sends nothing to the chip.
  auto dry = async("flash_mva", flash_args(path, "[true]"));
  ASSERT_TRUE(dry.ok) << dry.body;
  EXPECT_TRUE(chip->commands().empty());

  auto real = async("flash_mva", flash_args(path, R"({"x":1})"));
  ASSERT_TRUE(real.ok) << real.body;
  auto report = json::parse(real.body);
  EXPECT_EQ(report["wrote_code"], true);
  EXPECT_EQ(report["wrote_flashboot"], false);
  EXPECT_FALSE(chip->commands().empty());
  auto names = events.names();
  for (const char* e : {"flash-log", "flash-progress", "upload-flags"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), e), names.end()) << e;
  }
  EXPECT_NE(flash_log.str().find("[info] "), std::string::npos);
}

TEST_F(FlashDispatchTest, CancelFlashStoresTheFlagAndAnswersNull) {
  auto a = async("cancel_flash");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
  EXPECT_TRUE(dispatcher->flash_state().cancel->load());
  // The next flash clears it and runs normally.
  auto r = async("flash_mva", flash_args(mva_file("fw.mva"), "{}"));
  EXPECT_TRUE(r.ok) << r.body;
}

TEST_F(FlashDispatchTest, APathWithANulCharacterIsRefusedBeforeAnyFileOrDevice) {
  // "fw.mva" exists: cut at the NUL, each path below would name it.
  const std::string good = mva_file("fw.mva");
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {good + std::string(1, '\0') + "junk", "Đường dẫn không hợp lệ: có ký tự NUL ở byte "},
      {good + std::string(1, '\0'), "Đường dẫn không hợp lệ: có ký tự NUL ở byte "},
      {std::string(1, '\0') + good, "Đường dẫn không hợp lệ: có ký tự NUL ở byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.path).dump());
    const std::string error = c.path[0] == '\0' ? c.error : c.error + std::to_string(good.size());
    auto info = async("inspect_mva", json({{"path", c.path}}).dump());
    EXPECT_FALSE(info.ok);
    EXPECT_EQ(info.body, error);
    auto flash = async("flash_mva", flash_args(c.path, "{}"));
    EXPECT_FALSE(flash.ok);
    EXPECT_EQ(flash.body, error);
  }
  EXPECT_EQ(bus.transfer_count(), 0u);
  // Only the step feed tells of it: the file check failed.
  for (const auto& [name, payload] : events.events) {
    EXPECT_EQ(name, "flash-step");
    EXPECT_EQ(payload["step"], "check");
  }
  EXPECT_TRUE(chip->commands().empty());
}

TEST_F(FlashDispatchTest, ABodyThatThrowsIsAnsweredAtThePoolBoundary) {
  bus.add_hook([](const sim::TransferEvent&) -> std::optional<sim::Transfer> { throw std::runtime_error("boom"); });
  auto meters = async("get_monitor_data", R"({"bus":1,"address":1})");
  EXPECT_FALSE(meters.ok);
  EXPECT_EQ(meters.body, "Task panicked: boom");
  auto flash = async("flash_mva", flash_args(mva_file("fw.mva"), "{}"));
  EXPECT_FALSE(flash.ok);
  EXPECT_EQ(flash.body, "luồng nạp lỗi: boom");
  // The dispatcher still serves calls afterwards.
  EXPECT_TRUE(async("hid_check_device").ok);
}

// A download whose server the test holds: the inline command thread stays busy
// until the test answers.
class HeldDownload {
 public:
  HeldDownload() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/fw";
  }
  ~HeldDownload() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  // Returns once the command has connected: it is running now.
  bool wait_running() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    conn_ = ::accept(fd_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void answer_not_found() {
    const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(conn_, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::shutdown(conn_, SHUT_RDWR);
  }
  // A success header announcing `total` bytes and the first `body` of them; the
  // rest never comes until the test hangs up.
  void answer_part(std::size_t total, const std::string& body) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t done = 0;
    while (done < head.size()) {
      const ssize_t w = ::send(conn_, head.data() + done, head.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }
  void hang_up() { ::shutdown(conn_, SHUT_RDWR); }
  // Whether a client is waiting to be accepted (it is not accepted here).
  bool knocked(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::string url_;
};

// A get_report whose transfer waits at the gate: the command thread is busy
// until the test opens it.
class HeldTransfer {
 public:
  explicit HeldTransfer(sim::Bus& bus) {
    bus.add_hook([this](const sim::TransferEvent&) -> std::optional<sim::Transfer> {
      gate.wait();
      return std::nullopt;
    });
  }
  Gate gate;
};

TEST_F(DispatchTest, InlineCommandsRunOneAtATimeInArrivalOrderOffTheCallersThread) {
  HeldTransfer held(bus);
  std::vector<std::future<std::pair<Answer, std::thread::id>>> answers;
  answers.push_back(later(make_call("get_report", R"({"bus":1,"address":1,"kind":"feature","len":8})")));
  ASSERT_TRUE(held.gate.wait_for_waiters(1));
  answers.push_back(later(make_call("list_devices")));
  answers.push_back(later(make_call("hid_check_device")));
  answers.push_back(later(make_call("no_such_command")));
  // Nothing queued behind the running command has answered.
  for (auto& f : answers) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  held.gate.open();
  std::vector<std::pair<Answer, std::thread::id>> got;
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
    got.push_back(f.get());
  }
  EXPECT_TRUE(got[0].first.ok) << got[0].first.body;
  EXPECT_TRUE(got[1].first.ok);
  EXPECT_EQ(got[2].first.body, "false");
  EXPECT_EQ(got[3].first.body, "Command no_such_command not found");
  for (auto& [a, thread] : got) {
    EXPECT_EQ(thread, got[0].second);
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

TEST_F(DispatchTest, CancelFlashAndTasksDoNotWaitForARunningInlineCommand) {
  HeldTransfer held(bus);
  auto report = later(make_call("get_report", R"({"bus":1,"address":1,"kind":"feature","len":8})"));
  ASSERT_TRUE(held.gate.wait_for_waiters(1));

  auto cancel = later(make_call("cancel_flash"));
  ASSERT_EQ(cancel.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(cancel.get().first.body, "null");
  EXPECT_TRUE(dispatcher->flash_state().cancel->load());

  // A task that needs no transfer of its own: a flash of a file that is not there.
  auto flash = later(make_call("flash_mva", R"({"bus":1,"address":1,"path":"/nonexistent.mva","options":{}})"));
  ASSERT_EQ(flash.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(flash.get().first.ok);

  EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held.gate.open();
  ASSERT_EQ(report.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(report.get().first.ok);
}

TEST_F(DispatchTest, AStalledDownloadHoldsUpNothingAndCancelEndsIt) {
  ::setenv("NO_PROXY", "*", 1);
  auto earlier = async("save_temp_mva", R"({"bytes":[101,97,114,108,105,101,114]})");
  ASSERT_TRUE(earlier.ok) << earlier.body;
  const fs::path temp = json::parse(earlier.body).get<std::string>();
  HeldDownload server;
  auto download = later(make_call("download_mva_url", json({{"url", server.url()}}).dump()));
  ASSERT_TRUE(server.wait_running());
  server.answer_part(1000, std::string(100, 'x'));
  // Running: its first report is out.
  for (auto give_up = std::chrono::steady_clock::now() + kGuard;
       events.names().empty() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The USB commands, inspection and the connection commands answer meanwhile, in order.
  const auto path = mva_file("fw.mva");
  std::vector<std::future<std::pair<Answer, std::thread::id>>> answers;
  answers.push_back(later(make_call("list_devices")));
  answers.push_back(later(make_call("inspect_mva", json({{"path", path}}).dump())));
  answers.push_back(later(make_call("hid_request_device", R"({"vendorId":34952,"productId":1})")));
  answers.push_back(later(make_call("hid_check_device")));
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(f.get().first.ok);
  }
  EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto cancel = later(make_call("cancel_download"));
  ASSERT_EQ(cancel.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(cancel.get().first.body, "null");
  ASSERT_EQ(download.wait_for(kGuard), std::future_status::ready);
  const Answer cancelled = download.get().first;
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.body, "Download cancelled");
  EXPECT_EQ(read_all(temp), "earlier");
  // What the page saw of it: where it stood, and no final report.
  std::lock_guard<std::mutex> lk(events.mu);
  ASSERT_FALSE(events.events.empty());
  for (const auto& [name, payload] : events.events) {
    EXPECT_EQ(name, "download-progress");
    EXPECT_TRUE(payload["total"].is_null() || payload["total"] == 1000) << payload.dump();
    EXPECT_LE(payload["bytes"].get<std::uint64_t>(), 100u);
  }
}

TEST_F(DispatchTest, ACancelReachesOnlyTheDownloadsRunningThen) {
  ::setenv("NO_PROXY", "*", 1);
  // With nothing running it answers null and leaves the next download alone.
  EXPECT_EQ(async("cancel_download").body, "null");
  HeldDownload server;
  auto download = later(make_call("download_mva_url", json({{"url", server.url()}}).dump()));
  ASSERT_TRUE(server.wait_running());
  std::string body(300, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i);
  server.answer_part(body.size(), body);
  server.hang_up();
  ASSERT_EQ(download.wait_for(kGuard), std::future_status::ready);
  const Answer a = download.get().first;
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(read_all(json::parse(a.body).get<std::string>()), body);
  // The last report is the whole body.
  std::lock_guard<std::mutex> lk(events.mu);
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.back().first, "download-progress");
  EXPECT_EQ(events.events.back().second.dump(), R"({"bytes":300,"total":300})");
}

// One download at a time per window, on a thread of its own: a second one is
// refused at once, and a pool of a single thread still serves meter reads.
TEST_F(DispatchTest, OneDownloadAtATimeAndThePoolNeverWaitsForIt) {
  ::setenv("NO_PROXY", "*", 1);
  app_lib::DispatcherOptions o;
  o.temp_dir = dir;
  o.pool_threads = 1;
  dispatcher = std::make_unique<app_lib::Dispatcher>(app_lib::Env{bus, clock, &events}, o);
  HeldDownload server;
  auto first = later(make_call("download_mva_url", json({{"url", server.url()}}).dump()));
  ASSERT_TRUE(server.wait_running());

  auto meters = later(make_call("get_monitor_data", R"({"bus":1,"address":1})"));
  ASSERT_EQ(meters.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(meters.get().first.ok);

  HeldDownload other;
  auto second = later(make_call("download_mva_url", json({{"url", other.url()}}).dump()));
  ASSERT_EQ(second.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(second.get().first.body, "Another download is already running");
  EXPECT_FALSE(other.knocked(std::chrono::milliseconds(0)));
  EXPECT_EQ(dispatcher->invoke_sync(make_call("download_mva_url", json({{"url", other.url()}}).dump())).body,
            "Another download is already running");

  server.answer_not_found();
  ASSERT_EQ(first.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(first.get().first.body, "HTTP 404 khi tải firmware từ cloud");
  // Its slot was given back before it answered: the next one runs.
  auto third = later(make_call("download_mva_url", json({{"url", other.url()}}).dump()));
  ASSERT_TRUE(other.wait_running());
  other.answer_not_found();
  ASSERT_EQ(third.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(third.get().first.body, "HTTP 404 khi tải firmware từ cloud");
}

// A cancel reaches a download still waiting for its thread: it never connects.
TEST_F(DispatchTest, ACancelReachesADownloadStillQueued) {
  ::setenv("NO_PROXY", "*", 1);
  gate_test::ManualExecutor executor;
  app_lib::DispatcherOptions o;
  o.temp_dir = dir;
  o.executor = &executor;
  dispatcher = std::make_unique<app_lib::Dispatcher>(app_lib::Env{bus, clock, &events}, o);
  HeldDownload server;
  auto download = later(make_call("download_mva_url", json({{"url", server.url()}}).dump()));
  ASSERT_EQ(executor.jobs.size(), 1u);
  EXPECT_EQ(async("cancel_download").body, "null");

  std::thread runs([&] { executor.run_all(); });
  const bool connected = server.knocked(std::chrono::seconds(2));
  if (connected) {
    ASSERT_TRUE(server.wait_running());
    server.answer_not_found();
  }
  runs.join();
  EXPECT_FALSE(connected) << "the cancelled download went out";
  ASSERT_EQ(download.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(download.get().first.body, "Download cancelled");
  EXPECT_TRUE(events.names().empty());

  // The cancel was that download's alone: the next one runs.
  auto next = later(make_call("download_mva_url", json({{"url", server.url()}}).dump()));
  std::thread again([&] { executor.run_all(); });
  ASSERT_TRUE(server.wait_running());
  server.answer_not_found();
  again.join();
  ASSERT_EQ(next.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(next.get().first.body, "HTTP 404 khi tải firmware từ cloud");
}

// Progress goes out at most every 100 ms of the dispatcher's clock, and once at the end.
TEST_F(DispatchTest, DownloadProgressIsThrottledOnTheDispatchersClock) {
  ::setenv("NO_PROXY", "*", 1);
  struct TimedEmitter final : app_lib::Emitter {
    explicit TimedEmitter(tv::Clock& c) : clock(c) {}
    void emit(std::string_view, const json& payload) override { seen.emplace_back(clock.now(), payload); }
    tv::Clock& clock;
    std::vector<std::pair<tv::Duration, json>> seen;
  };
  TimedEmitter timed(clock);
  app_lib::DispatcherOptions o;
  o.temp_dir = dir;
  // Each report of the transfer moves the clock on by 30 ms.
  std::vector<std::pair<tv::Duration, bool>> reports;  // when, and whether it was the final one
  o.download.on_progress = [&](const app_lib::DownloadProgress& p) {
    reports.emplace_back(clock.now(), p.finished);
    clock.advance(std::chrono::milliseconds(30));
    return true;
  };
  app_lib::Dispatcher d(app_lib::Env{bus, clock, &timed}, o);
  HeldDownload server;
  std::promise<Answer> done;
  d.invoke(make_call("download_mva_url", json({{"url", server.url()}}).dump()), [&](Answer a) { done.set_value(a); });
  ASSERT_TRUE(server.wait_running());
  const std::string body(8u << 20, 'z');
  server.answer_part(body.size(), body);
  server.hang_up();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  ASSERT_TRUE(f.get().ok);

  // 30 ms a report: the first goes out, then one whenever 100 ms of the
  // dispatcher's clock (not the wall's) have passed, and the final one.
  ASSERT_GE(reports.size(), 6u);
  ASSERT_TRUE(reports.back().second);
  std::vector<tv::Duration> want;
  for (const auto& [when, last] : reports) {
    if (last || want.empty() || when - want.back() >= std::chrono::milliseconds(100)) want.push_back(when);
  }
  std::vector<tv::Duration> got;
  for (const auto& [when, payload] : timed.seen) got.push_back(when);
  EXPECT_EQ(got, want);
  EXPECT_EQ(timed.seen.back().second.dump(), R"({"bytes":8388608,"total":8388608})");
}

TEST_F(DispatchTest, CancelFlashAnswersWhileEveryPoolThreadIsBusy) {
  // Task answers are delivered on the pool thread that ran the body: answers
  // that do not return keep every one of the 64 pool threads busy.
  constexpr int kPoolThreads = 64;
  Gate gate;
  std::atomic<int> answered{0};
  for (int i = 0; i < kPoolThreads; ++i) {
    dispatcher->invoke(make_call("get_monitor_data", R"({"bus":1,"address":1})"), [&](Answer) {
      gate.wait();
      ++answered;
    });
  }
  ASSERT_TRUE(gate.wait_for_waiters(kPoolThreads));
  EXPECT_EQ(dispatcher->pool_threads(), static_cast<std::size_t>(kPoolThreads));

  auto cancel = later(make_call("cancel_flash"));
  const bool ready = cancel.wait_for(kGuard) == std::future_status::ready;
  gate.open();  // before any assertion can leave the test with the pool held
  ASSERT_TRUE(ready);
  EXPECT_EQ(cancel.get().first.body, "null");
  EXPECT_TRUE(dispatcher->flash_state().cancel->load());
  dispatcher.reset();  // waits for the released bodies
  EXPECT_EQ(answered.load(), kPoolThreads);
}

TEST(BlockingPoolTest, AnIdleThreadIsReusedUntilItsIdleTimeEnds) {
  auto wait_until = [](auto done) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return done();
  };
  auto run = [](app_lib::BlockingPool& pool) {
    std::promise<std::thread::id> ran;
    auto f = ran.get_future();
    pool.submit([&ran] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(f.wait_for(kGuard), std::future_status::ready);
    return f.get();
  };

  {
    // Kept: the second job runs on the thread of the first.
    app_lib::BlockingPool pool(4, std::chrono::hours(1));
    const auto first = run(pool);
    ASSERT_TRUE(wait_until([&] { return pool.idle_threads() == 1; }));
    EXPECT_EQ(run(pool), first);
    EXPECT_EQ(pool.threads(), 1u);
  }
  {
    // No idle time at all: the thread ends as soon as it has nothing to do,
    // and the next job gets a thread again.
    app_lib::BlockingPool pool(4, std::chrono::milliseconds(0));
    run(pool);
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }));
    run(pool);
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }));
  }
  {
    // At most max_threads at once; a further job waits for one of them.
    app_lib::BlockingPool pool(2, std::chrono::hours(1));
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      pool.submit([&] {
        gate.wait();
        ++done;
      });
    }
    EXPECT_TRUE(gate.wait_for_waiters(2));
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(done.load(), 0);
    gate.open();
    EXPECT_TRUE(wait_until([&] { return done.load() == 3; }));
    EXPECT_EQ(pool.threads(), 2u);
  }
}

}  // namespace
