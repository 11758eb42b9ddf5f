// The CLI's reading of the explanation table it shares with the page: the
// same English for the same texts, pinned in tests/fixtures/explained-texts.json
// (which the page's Vitest suite replays too).
#include "lib_desktop/explain.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/messages.hpp"
#include "lib_desktop/env.hpp"
#include "usb/usb.hpp"

namespace {

app_lib::json shared_cases() {
  std::ifstream in(TONVALE_EXPLAINED_TEXTS, std::ios::binary);
  return app_lib::json::parse(in);
}

TEST(Explain, GivesThePagesEnglishForEachPinnedText) {
  const auto cases = shared_cases();
  ASSERT_GE(cases.at("errors").size(), 100u);
  for (const auto& c : cases.at("errors")) {
    const std::string raw = c.at("raw");
    const auto e = app_lib::explain(raw);
    if (c.at("family") == "unknown") {
      EXPECT_FALSE(e.has_value()) << raw;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << raw;
    EXPECT_EQ(e->family, c.at("family")) << raw;
    EXPECT_EQ(e->text, c.at("text")) << raw;
    EXPECT_EQ(e->action, c.at("action")) << raw;
  }
  for (const auto& c : cases.at("skips")) EXPECT_EQ(app_lib::skip_text(c.at("raw").get<std::string>()), c.at("text"));
  for (const auto& c : cases.at("warnings"))
    EXPECT_EQ(app_lib::warning_text(c.at("raw").get<std::string>()), c.at("text"));
}

// Every USB error text, alone and inside the open failures, has its own English.
TEST(Explain, EveryUsbErrorTextHasItsOwnEnglish) {
  for (int code = -1; code >= -12; --code) {
    const std::string text = usb::error_text(code);
    for (const std::string& raw : {text, tv::msg::device_open_failed(text), tv::msg::open_device_failed(text)}) {
      const auto e = app_lib::explain(raw);
      ASSERT_TRUE(e.has_value()) << raw;
      EXPECT_EQ(e->text.find(text), std::string::npos) << raw << " → " << e->text;
      EXPECT_FALSE(e->action.empty()) << raw;
    }
  }
  ASSERT_TRUE(app_lib::explain(usb::error_text(-99)).has_value());
}

// A text far longer than any the back end writes is left as it is, quickly.
TEST(Explain, VeryLongTextsStayRaw) {
  const std::string path(100000, 'a');
  EXPECT_FALSE(app_lib::explain(tv::msg::file_unreadable(path, "No such file or directory")).has_value());
  const std::string long_path = "/" + std::string(1500, 'x') + ".mva";
  const auto e = app_lib::explain(tv::msg::file_unreadable(long_path, "No such file or directory"));
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->text.find(long_path), std::string::npos);
}

}  // namespace
