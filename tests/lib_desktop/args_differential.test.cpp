// The argument reader against nlohmann's strict parser on seeds and their
// mutations (the same property as fuzz/args_fuzz, run with every suite).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "args_property.hpp"

namespace {

TEST(ArgsDifferential, SeedsAndMutationsReadLikeTheReference) {
  const std::vector<std::string> seeds = {
      R"({"bus":1,"path":"/tmp/x.mva","data":[0,1,255],"known":["1:2","20:7"],"vendorId":null,"options":{"dry_run":true}})",
      R"({"bus":255,"path":"a\"b\\c\n\u00e9\ud83d\ude00\u0000","data":[],"known":[],"vendorId":65535,"options":[true,false]})",
      R"({"zz":[{"a":[1,2,{"b":null}]},true,false,-0,1.5e-3,1E+2],"bus":0,"bus":7,"data":[1,2],"data":"x"})",
      R"(  {"d\u0061ta" : [ 5 , 0 ,255 ] , "known" : [ "" ] }  )",
      R"([1,{"bus":1},"s",null])",
      R"("text")",
      "18446744073709551616",
      "{}",
      "",
  };
  // The fixed seed makes a failure repeatable. The standard fixes the numbers mt19937 yields, and
  // taking them modulo n avoids the library's distributions, whose results may differ between
  // implementations.
  std::mt19937 rng(20240611);
  // JSON punctuation, digits, the letters of true, false and null, and bytes that are control
  // characters or broken UTF-8.
  const std::string alphabet = "{}[]\",:0123456789-+.eE \t\\untrfals\x01\x7f\xc3\xa9\xff";
  // Needs n above zero, hence the checks for an empty text below.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto check = [](const std::string& text) {
    const std::string broke = argsfuzz::check_decode(text);
    EXPECT_TRUE(broke.empty()) << broke << "\n  text: " << nlohmann::json(text).dump();
    return broke.empty();
  };
  for (const auto& s : seeds) ASSERT_TRUE(check(s));
  for (int round = 0; round < 10000; ++round) {
    std::string t = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // The position may equal the length, which suits inserting at the end; erasing and
      // overwriting therefore test it first.
      const std::size_t at = t.empty() ? 0 : pick(t.size() + 1);
      switch (pick(4)) {
        case 0:
          t.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:
          if (at < t.size()) t.erase(at, 1 + pick(3));
          break;
        case 2:
          if (at < t.size()) t[at] = alphabet[pick(alphabet.size())];
          break;
        default:
          if (!t.empty()) {
            const std::size_t from = pick(t.size());
            // Copies up to 12 characters of the text to another place, which can repeat keys or
            // unbalance brackets.
            t.insert(at, t.substr(from, 1 + pick(12)));
          }
      }
    }
    // Stops at the first disagreement, so one defect does not print thousands of texts.
    if (!check(t)) break;
  }
}

}  // namespace
