#include "shell/text.hpp"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string in;
  std::string out;
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA1 \xE2\x80\x94 \xF0\x9F\x8E\xB5", "\xC3\xA1 \xE2\x80\x94 \xF0\x9F\x8E\xB5"},  // á — 🎵 kept
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\x80", R + R},                  // overlong NUL: C0 never starts a sequence
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                      // truncated at the end: one replacement
      {"\xE2\x82x", R + "x"},               // truncated, next byte looked at again
      {"\xF0\x9F\x8E", R},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::utf8_lossy(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesEscapesAndRepairsTheResult) {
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
