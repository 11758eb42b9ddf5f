/*
 * Checks that percent_decode turns valid escapes into bytes, keeps malformed ones as typed and
 * replaces bytes that are not UTF-8 with U+FFFD.
 */
#include "shell/text.hpp"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string in;
  std::string out;
};

TEST(PercentDecode, DecodesEscapesAndRepairsTheResult) {
  // In the last case the first percent sign has no hex digits after it and stays; %41 then becomes
  // A.
  const Case cases[] = {
      {"/%61bout", "/about"},
      {"/a%2Fb", "/a/b"},
      {"/%E2%82%AC", "/\xE2\x82\xAC"},
      {"/caf%c3%a9", "/caf\xC3\xA9"},  // lower-case hex digits
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/%FF%C3x", "/" + R + R + "x"},
      {"/%E2%82", "/" + R},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::percent_decode(c.in), c.out) << c.in;
}

}  // namespace
