/*
 * Checks the sliced CRC-16 routine in three ways: against the well-known check value 0x31C3,
 * against the byte-wise routine on the same random bytes, and against itself when the input is cut
 * in two and the first part's CRC is carried on.
 */
#include "mva/crc.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc16Xmodem, CheckValueOfTheStandardString) {
  EXPECT_EQ(mva::crc16_xmodem(bytes_of("123456789")), 0x31C3);
  EXPECT_EQ(mva::crc16_xmodem_bytewise(bytes_of("123456789")), 0x31C3);
  EXPECT_EQ(mva::crc16_xmodem({}), 0);
}

// The sliced path handles 16-byte blocks plus a byte-wise tail, at any
// alignment: every length around the block size must agree with the table.
TEST(Crc16Xmodem, FastPathMatchesTableAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Starts 0 to 16 reach every offset modulo 16, whatever the address of the buffer.
  for (std::size_t start = 0; start < 17; ++start)
    for (std::size_t len = 0; start + len <= data.size(); ++len) {
      std::span<const std::uint8_t> s(data.data() + start, len);
      ASSERT_EQ(mva::crc16_xmodem(s), mva::crc16_xmodem_bytewise(s)) << "start " << start << " len " << len;
    }
}

TEST(Crc16Xmodem, UpdateContinuesAcrossSplits) {
  auto all = bytes_of("123456789abcdefghijklmnopqrstuvwxyz0123456789");
  // Both ends of the range count: cut 0 continues from the CRC of no bytes, and the last cut adds
  // no bytes.
  for (std::size_t cut = 0; cut <= all.size(); ++cut)
    EXPECT_EQ(mva::crc16_xmodem_update(mva::crc16_xmodem(all.first(cut)), all.subspan(cut)), mva::crc16_xmodem(all));
}

}  // namespace
