/*
 * Pins two ways of making untrusted bytes presentable: a repair that puts U+FFFD in place of
 * invalid UTF-8, and a printable form that spells control characters and invalid bytes as \xNN.
 * Both are checked mostly through tables of input and exact output, and the printable form also
 * against all byte values. The last test ties the validity check to the repair.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The number of replacements depends on how far a sequence could still have been valid. E2 82 is a
// proper start that breaks off, so it gives one. In E0 80 80 the second byte may not follow E0, so
// E0 is replaced alone and each stray 80 after it again, which gives three.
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

namespace {

// Control characters and invalid bytes come out as \xNN; everything else, in
// any script, as it came.
TEST(Printable, EscapesControlsAndInvalidBytesOnly) {
  using namespace std::string_literals;
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x9B2J"
  // would read the 2 as part of the number. The NUL row needs the s suffix, since a plain literal
  // would end at the NUL. A backslash is not escaped, so the output cannot always be turned back
  // into the input.
  const struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "KL-000001", "KL-000001"},
      {"empty", "", ""},
      {"vietnamese", "Không đọc được file ổ đĩa", "Không đọc được file ổ đĩa"},
      {"em dash, ellipsis, emoji", "\xE2\x80\x94 \xE2\x80\xA6 \xF0\x9F\x8E\xB5",
       "\xE2\x80\x94 \xE2\x80\xA6 \xF0\x9F\x8E\xB5"},
      {"osc 52 clipboard", "\x1b]52;c;aGVsbG8=\x07", "\\x1b]52;c;aGVsbG8=\\x07"},
      {"osc 0 title", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"csi clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"cr", "ok\rFAIL", "ok\\x0dFAIL"},
      {"backspaces", "PASS\b\b\b\bFAIL", "PASS\\x08\\x08\\x08\\x08FAIL"},
      {"lf", "one\ntwo", "one\\x0atwo"},
      {"tab", "a\tb", "a\\x09b"},
      {"nul", "before\0after"s, "before\\x00after"},
      {"del", "a\x7f", "a\\x7f"},
      {"c1 csi as a code point",
       "\xC2\x9B"
       "2J",
       "\\xc2\\x9b2J"},
      {"c1 first and last", "\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
      {"u+00a0 is no control", "\xC2\xA0", "\xC2\xA0"},
      {"stray c1 byte",
       "\x9B"
       "2J",
       "\\x9b2J"},
      {"invalid lead",
       "a\xFF"
       "b",
       "a\\xffb"},
      {"overlong nul", "\xC0\x80", "\\xc0\\x80"},
      {"truncated sequence", "t\xE1\xBA", "t\\xe1\\xba"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"backslash stays", "C:\\fw\\x41", "C:\\fw\\x41"},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::printable(c.in), c.out) << c.name;
}

// Whatever comes in, nothing a terminal acts on comes out.
TEST(Printable, NoByteValueSurvivesRawAsAControl) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // In rising order no lead byte is followed by a continuation byte, so nothing from 0x80 up forms
  // a valid sequence and all of it must come out escaped. Doubling the string also puts 0x00 right
  // after 0xFF.
  const std::string out = tv::printable(all + all);
  for (const char c : out) {
    // Plain char may be signed; without the cast 0x80 and above would be negative and compare as
    // less than 0x20.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_FALSE(b < 0x20 || b == 0x7F || b >= 0x80) << int(b);
  }
}

TEST(ValidUtf8, AgreesWithTheRepair) {
  // Covers both sides of the upper limit: F4 8F BF BF is U+10FFFF, the last code point, and F4 90
  // 80 80 lies just past it.
  for (const std::string s : {"KL-1", "Tiếng Việt", "\xC0\x80", "a\xE2\x82", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_EQ(tv::valid_utf8(s), tv::utf8_lossy(s) == s) << s;
}

}  // namespace
