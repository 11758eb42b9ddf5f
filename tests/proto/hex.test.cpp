/*
 * Checks that proto::hex prints two lowercase digits per byte, keeps leading zeros and gives an
 * empty string for no bytes.
 */
#include "proto/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Hex, LowerCaseSpaceSeparatedNoTrailingSpace) {
  const struct {
    std::vector<std::uint8_t> in;
    const char* out;
  } cases[] = {{{}, ""}, {{0x00}, "00"}, {{0x4D, 0x56, 0x14}, "4d 56 14"}, {{0xFF, 0x0A, 0xA0}, "ff 0a a0"}};
  for (const auto& c : cases) EXPECT_EQ(proto::hex(c.in), c.out);
}

}  // namespace
