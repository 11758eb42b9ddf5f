// SHA-256 against the FIPS 180 examples, at the padding's edges, and the
// reading of a pinned value.
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(Sha256, MatchesTheFips180Examples) {
  const struct {
    const char* name;
    std::string input;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padded block.
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 64 bytes: the last lengths with one, and the first with two, padding blocks.
      {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tv::sha256_hex(bytes_of(c.input)), c.digest);
  }
}

TEST(Sha256, APinnedValueIsSixtyFourHexDigitsInEitherCase) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string out;
  ASSERT_TRUE(tv::normalize_sha256("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", out));
  EXPECT_EQ(out, lower);
  for (const std::string& bad : {lower.substr(1), lower + "0", " " + lower.substr(1), lower.substr(1) + "g",
                                 std::string("0x") + lower.substr(2), std::string()}) {
    SCOPED_TRACE(bad);
    out = "kept";
    EXPECT_FALSE(tv::normalize_sha256(bad, out));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
