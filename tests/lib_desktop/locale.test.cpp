// Numbers that reach the page never follow the user's locale. The window adopts
// it, and vi_VN and de_DE write a decimal comma and group thousands with dots.
#include <gtest/gtest.h>

#include <clocale>
#include <future>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib_desktop/args.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/monitor.hpp"
#include "sim/bus.hpp"
#include "sim/controller.hpp"

namespace {

using app_lib::json;

// Sets the global C and C++ locale for one scope. A missing locale fails the
// test: scripts/bootstrap generates both, and a skip would hide the fault.
class ScopedLocale {
 public:
  // The C locale's name is copied into a string at once, because the buffer setlocale returns may
  // be overwritten by the next call.
  explicit ScopedLocale(const char* name) : cpp_(std::locale()), c_(std::setlocale(LC_ALL, nullptr)) {
    try {
      std::locale::global(std::locale(name));
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "locale " << name << " is not installed (run scripts/bootstrap)";
      // The constructor still completes, so the destructor runs and puts back locales that were
      // never changed. `ok_` stays false, and tests must check ok() before they go on.
      return;
    }
    // Setting a named global C++ locale already sets the C one, but without a result. This call
    // repeats it to learn whether it worked.
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
    if (!ok_) ADD_FAILURE() << "setlocale(LC_ALL, " << name << ") failed";
  }
  ~ScopedLocale() {
    // The C++ locale goes first because setting it may change the C locale too. The setlocale call
    // after it then has the last word.
    std::locale::global(cpp_);
    std::setlocale(LC_ALL, c_.c_str());
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  std::locale cpp_;
  std::string c_;
  bool ok_ = false;
};

class CommaLocale : public ::testing::TestWithParam<const char*> {};

// The suffix is cut to "vi_VN" or "de_DE", since GoogleTest allows only letters, digits and
// underscores in a parameter's name.
INSTANTIATE_TEST_SUITE_P(Users, CommaLocale, ::testing::Values("vi_VN.UTF-8", "de_DE.UTF-8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

TEST_P(CommaLocale, TheLocaleReallyWritesACommaHere) {
  ScopedLocale scope(GetParam());
  ASSERT_TRUE(scope.ok());
  // Guards the other tests: without the comma they would prove nothing.
  std::ostringstream os;
  // A stream takes the global locale when it is constructed, so `os` has to be created after
  // `scope`.
  os << 1.5 << ' ' << 1234567;
  EXPECT_EQ(os.str(), "1,5 1.234.567");
}

TEST_P(CommaLocale, EncodersWriteDecimalPoints) {
  ScopedLocale scope(GetParam());
  ASSERT_TRUE(scope.ok());
  // The level is relative to 8388607, so 4194304 is almost exactly half: 20 * log10(0.5) is about
  // -6.0206. The other values cover a whole number, which must keep its ".0", and 0.1f, which must
  // print as 0.1 without the digits a double would add.
  app_lib::MonitorData m{0.0f, -100.0f, app_lib::level_db(4194304), 1.5f, -0.25f, 0.1f, 2.0f, 100.0f, true};
  EXPECT_EQ(app_lib::encode(m).dump(),
            R"({"in_l":0.0,"in_r":-100.0,"out_l":-6.020599,"out_r":1.5,"out_sub":-0.25,"out_cen":0.1,)"
            R"("out_mon":2.0,"comp_reduction":100.0,"peak":true})");

  proto::ProgressEvent p{"Code", 1, 2048, 1234567, 8388608};
  EXPECT_EQ(app_lib::encode(p).dump(),
            R"({"label":"Code","chunk_index":1,"total_chunks":2048,"bytes_done":1234567,"bytes_total":8388608})");

  // The diagnostic line goes to a stream made under the user's locale.
  std::ostringstream diag;
  // Grouping is the risk here, not the comma: written plainly to this stream, the number would
  // come out as 1.073.741.824.
  app_lib::comp_reduction_db(1073741824, diag);
  EXPECT_EQ(diag.str(), "gate_state_raw = 1073741824\n");
}

TEST_P(CommaLocale, ArgumentErrorsDescribeNumbersWithAPoint) {
  ScopedLocale scope(GetParam());
  ASSERT_TRUE(scope.ok());
  // One u64 argument is enough for the three cases: a fraction, a number beyond the u64 range
  // (about 1.8e19), which is described as a floating point with all its digits, and a valid one. A
  // null `error` marks the case that must decode.
  const app_lib::args::ArgDef def[] = {{"len", app_lib::args::Kind::U64}};
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"len":1.5})",
       "invalid args `len` for command `get_report`: invalid type: floating point `1.5`, expected u64"},
      {R"({"len":1e21})",
       "invalid args `len` for command `get_report`: invalid type: floating point `1000000000000000000000.0`, "
       "expected u64"},
      {R"({"len":1234567})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    app_lib::args::Payload p;
    p.json = c.json;
    auto r = app_lib::args::decode("get_report", def, p);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(std::get<std::uint64_t>((*r)[0]), 1234567u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_P(CommaLocale, MeterReadingThroughTheDispatcherKeepsItsDecimals) {
  ScopedLocale scope(GetParam());
  ASSERT_TRUE(scope.ok());
  tv::VirtualClock clock;
  sim::Bus bus{clock, 1};
  auto controller = std::make_shared<sim::Controller>();
  sim::Meters meters;
  // The levels are in the order of the answer's keys, in_l to out_mon. Full scale 8388607 gives
  // 0.0, 0 gives the floor of -100.0, and 16777215 is about twice full scale, hence 6.020601.
  meters.levels = {8388607, 4194304, 0, 0, 0, 0, 16777215};
  meters.comp = 1073741824;
  controller->set_meters(meters);
  bus.attach(controller);
  std::ostringstream diag;
  app_lib::DispatcherOptions o;
  o.monitor_diag = &diag;
  app_lib::Dispatcher d(app_lib::Env{bus, clock, nullptr}, o);

  std::promise<app_lib::Answer> answer;
  auto f = answer.get_future();
  app_lib::Call c;
  c.name = "get_monitor_data";
  c.args_json = R"({"bus":1,"address":1})";
  d.invoke(std::move(c), [&answer](app_lib::Answer a) { answer.set_value(std::move(a)); });
  // The answer comes through a callback, so the wait is bounded: an answer that never arrives
  // fails the test instead of hanging it.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto a = f.get();
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, R"({"in_l":0.0,"in_r":-6.020599,"out_l":-100.0,"out_r":-100.0,"out_sub":-100.0,"out_cen":-100.0,)"
                    R"("out_mon":6.020601,"comp_reduction":6.0206,"peak":true})");
  EXPECT_EQ(diag.str(), "gate_state_raw = 1073741824\n");
}

}  // namespace
