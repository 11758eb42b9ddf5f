// The bridge's base64 reader against Qt's encoder, on the sizes where the
// last group changes shape and across buffer-sized boundaries, and every
// malformed text refused.
#include "shell/bridge_bytes.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <string>

namespace {

std::u16string u16(const QString& s) {
  return s.toStdU16String();
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
  return v;
}

TEST(BridgeBytes, ReadsWhatTheEncoderWrote) {
  for (const std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 65535u, 65536u, 65537u, 8u << 20, (8u << 20) + 1}) {
    const auto bytes = pattern(n);
    const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(n));
    const auto got = shell::decode_base64(u16(QString::fromLatin1(raw.toBase64())));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, bytes) << n;
  }
  // Every digit in every place.
  const auto all = shell::decode_base64(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  ASSERT_TRUE(all);
  const QByteArray want = QByteArray::fromBase64("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  EXPECT_EQ(*all, std::vector<std::uint8_t>(want.begin(), want.end()));
}

TEST(BridgeBytes, RefusesAnythingButCanonicalPaddedBase64) {
  const char16_t* refused[] = {
      u"A",         u"AB",       u"ABC",       u"ABCDE",      // not whole groups
      u"AB==AB==",  u"A===",     u"====",      u"=AAA",       // padding out of place
      u"AB=C",      u"ABC=ABCD",                              //
      u"AB\n=",     u"ABC ",     u" ABC",      u"AB\rC",      // white space
      u"AB-_",      u"AB.C",     u"AB\u00C4C", u"AB\u0100C",  // other alphabets, non-ASCII
      u"AB\u2F41C",                                           // a wide character whose low byte is a digit
      u"AF==",      u"ABD=",                                  // bits under the padding
  };
  for (const char16_t* text : refused) {
    const std::u16string_view view(text);
    EXPECT_FALSE(shell::decode_base64(view)) << QString::fromStdU16String(std::u16string(view)).toStdString();
  }
  // NUL, and a placeholder the bootstrap never replaced.
  EXPECT_FALSE(shell::decode_base64(std::u16string_view(u"AB\0C", 4)));
  EXPECT_FALSE(shell::decode_base64(std::u16string_view(u"\0tonvale-bytes-11", 16)));
  EXPECT_TRUE(shell::decode_base64(u"AA=="));
  EXPECT_TRUE(shell::decode_base64(u"AAA="));
}

}  // namespace
