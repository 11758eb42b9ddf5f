// The confirmed file against the one read: size and computed CRC, both named in the refusal.
#include "proto/expect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "mva_builder.hpp"

namespace {

TEST(CheckExpected, NamesBothFilesWhenEitherValueDiffers) {
  const auto bytes = tvtest::MvaBuilder().code(0, 100).build();
  const auto m = *mva::parse(bytes);
  const std::uint64_t size = bytes.size();
  const std::uint16_t crc = m.crc_computed;
  struct Case {
    const char* name;
    proto::Expect expect;
    bool ok;
  } cases[] = {
      {"the same file", {size, crc}, true},
      {"one byte longer", {size + 1, crc}, false},
      {"another CRC", {size, static_cast<std::uint16_t>(crc ^ 0x8001)}, false},
      {"nothing alike", {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = proto::check_expected(m, bytes, c.expect);
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error(), fmt::format("file changed since inspection: expected {} bytes with CRC 0x{:04X}, found {} "
                                        "bytes with CRC 0x{:04X}",
                                        *c.expect.size, *c.expect.crc, size, crc));
      EXPECT_EQ(st.kind(), tv::ErrorKind::FileRefused);
    }
  }
  // The computed CRC is compared, not the stored one: a file whose trailer is
  // wrong is still the file the technician inspected.
  const auto bad = tvtest::MvaBuilder().code(0, 100).bad_crc().build();
  const auto bm = *mva::parse(bad);
  EXPECT_TRUE(proto::check_expected(bm, bad, {bad.size(), bm.crc_computed}).ok());
  EXPECT_FALSE(proto::check_expected(bm, bad, {bad.size(), bm.crc_stored}).ok());
}

// A production line may pin only the size or only the CRC; the refusal names
// just what was pinned.
TEST(CheckExpected, AMemberLeftOutIsNeitherCheckedNorNamed) {
  const auto bytes = tvtest::MvaBuilder().code(0, 100).build();
  const auto m = *mva::parse(bytes);
  const std::string found = fmt::format("found {} bytes with CRC 0x{:04X}", bytes.size(), m.crc_computed);
  EXPECT_TRUE(proto::check_expected(m, bytes, {}).ok());
  EXPECT_TRUE(proto::check_expected(m, bytes, {bytes.size(), std::nullopt}).ok());
  EXPECT_EQ(proto::check_expected(m, bytes, {std::uint64_t{7}, std::nullopt}).error(),
            "file changed since inspection: expected 7 bytes, " + found);
  EXPECT_EQ(proto::check_expected(m, bytes, {std::nullopt, static_cast<std::uint16_t>(m.crc_computed ^ 1)}).error(),
            fmt::format("file changed since inspection: expected CRC 0x{:04X}, ", m.crc_computed ^ 1) + found);
}

// The chip the technician confirmed, against the file's: refused whatever the
// size and CRC say; letter case does not matter.
TEST(CheckExpected, AFileForAnotherChipIsRefused) {
  const auto bytes = tvtest::MvaBuilder().chip(0xB2, 0x16).code(0, 100).build();
  const auto m = *mva::parse(bytes);
  ASSERT_EQ(m.chip_name, "MT166");
  const struct {
    const char* name;
    proto::Expect expect;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the same chip", {std::nullopt, std::nullopt, "MT166"}, ""},
      {"in lower case", {bytes.size(), m.crc_computed, "mt166"}, ""},
      {"another chip", {std::nullopt, std::nullopt, "P20"}, "the file is for chip MT166, not P20"},
      {"another chip, same file otherwise",
       {bytes.size(), m.crc_computed, "BP10_8M"},
       "the file is for chip MT166, not BP10_8M"},
      {"a prefix only", {std::nullopt, std::nullopt, "MT16"}, "the file is for chip MT166, not MT16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = proto::check_expected(m, bytes, c.expect);
    EXPECT_EQ(st.ok(), c.error.empty());
    if (!st.ok()) {
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(st.kind(), tv::ErrorKind::FileRefused);
    }
  }
  // A swapped file is named by its size and CRC first.
  EXPECT_EQ(proto::check_expected(m, bytes, {std::uint64_t{7}, std::nullopt, "P20"}).error().rfind("file changed", 0),
            0u);
}

// A pinned SHA-256 covers every byte of the file, where size and CRC-16 may
// both agree on another file.
TEST(CheckExpected, APinnedSha256MustBeTheFilesOwn) {
  const auto bytes = tvtest::MvaBuilder().code(0, 100).build();
  const auto m = *mva::parse(bytes);
  const std::string sha = tv::sha256_hex(bytes);
  proto::Expect pinned{bytes.size(), m.crc_computed};
  pinned.sha256 = sha;
  EXPECT_TRUE(proto::check_expected(m, bytes, pinned).ok());
  auto changed = bytes;
  changed.back() ^= 1;
  const auto st = proto::check_expected(m, changed, pinned);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), tv::ErrorKind::FileRefused);
  EXPECT_EQ(st.error(), "the file's SHA-256 is " + tv::sha256_hex(changed) + ", not the pinned " + sha);
}

}  // namespace
