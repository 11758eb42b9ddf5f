#include "common/text.hpp"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA1 \xE2\x80\x94 \xF0\x9F\x8E\xB5", "\xC3\xA1 \xE2\x80\x94 \xF0\x9F\x8E\xB5"},  // á — 🎵 kept
      {"t\xE1\xBA\xA3i", "t\xE1\xBA\xA3i"},                                                  // valid 3-byte sequence
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\x80", R + R},                  // overlong NUL: C0 never starts a sequence
      {"\xC0\xAF", R + R},                  // overlong '/'
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                      // truncated at the end: one replacement
      {"a\xE1\xBA", "a" + R},
      {"\xE2\x82x", R + "x"},  // truncated, next byte looked at again
      {"\xF0\x9F\x8E", R},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
