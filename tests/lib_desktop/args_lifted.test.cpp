// Byte arrays lifted out of the argument text answer exactly as the strict
// reader alone does: the same values, the same refusal texts, for every kind
// that may meet such an array and wherever it sits in the text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_desktop/args_reader.hpp"

namespace {

using app_lib::args::ArgDef;
using app_lib::args::Kind;
using app_lib::args::Payload;
using app_lib::args::detail::Road;

// Array texts at the edges of what is lifted, and just past them.
const std::vector<std::string> kArrays = {
    // plain arrays, blanks anywhere
    "[]",
    "[ ]",
    "[0]",
    "[255]",
    "[0,1,254,255]",
    "[ 7 ,\t8\n,\r9 ]",
    "[1,2,3]  ",
    // range and leading zeros
    "[256]",
    "[1,256]",
    "[1000]",
    "[2550]",
    "[01]",
    "[00]",
    "[1,07]",
    // sign, fraction, exponent
    "[-0]",
    "[-1]",
    "[1,-0]",
    "[0.0]",
    "[1.5]",
    "[1e2]",
    "[1E0]",
    "[2,1e-0]",
    // broken text
    "[1,2,]",
    "[,1]",
    "[1 2]",
    "[1,,2]",
    "[1,2",
    "[1,2}",
    "[1]]",
    "[1]x",
    // nesting
    "[[1,2],3]",
    "[1,[2,3]]",
    "[[]]",
    "[1,{\"a\":2}]",
    // other elements, stray bytes
    "[\"1\"]",
    "[true]",
    "[null]",
    "[18446744073709551616]",
    "[1,\"\\u0000\"]",
    "[1,2\x01]",
    "[1,\xC3\xA9]",
    "[3,2\\]",
};

// The same array in several places of a payload.
std::vector<std::string> payloads(const std::string& a) {
  return {
      R"({"data":)" + a + "}",
      R"({"data":)" + a + R"(,"bus":1,"known":["x"]})",
      R"({"x":)" + a + R"(,"data":[4,5]})",            // read through, not an argument
      R"({"s":")" + a + R"(","data":[6]})",            // inside a string: never lifted
      R"({"s":"\")" + a + R"(\"","data":)" + a + "}",  // escaped quotes around it
      R"({"data":[9],"data":)" + a + "}",              // the last duplicate counts
      R"({"data":{"a":)" + a + "}}",                   // inside an object
      "[" + a + "]",                                   // not an object
      "{\"data\":" + a,                                // unfinished
  };
}

std::string show(const tv::Result<std::vector<app_lib::args::Value>>& r) {
  if (!r.ok()) return "error: " + r.error();
  std::string out = "ok:";
  for (const auto& v : *r) {
    if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) {
      out += " bytes[";
      for (auto x : *b) out += std::to_string(x) + ",";
      out += "]";
    } else if (auto* s = std::get_if<std::vector<std::string>>(&v)) {
      out += " strings(" + std::to_string(s->size()) + ")";
    } else if (auto* n = std::get_if<std::uint64_t>(&v)) {
      out += " " + std::to_string(*n);
    } else if (auto* f = std::get_if<app_lib::args::FlashOptionFlags>(&v)) {
      out +=
          " flags" + std::to_string(f->dry_run) + std::to_string(f->allow_flashboot) + std::to_string(f->ignore_flags);
    } else if (std::holds_alternative<std::monostate>(v)) {
      out += " none";
    } else {
      out += " other";
    }
  }
  return out;
}

// Every kind that may meet an array under `data`.
const std::vector<std::vector<ArgDef>> kDefs = {
    {{"data", Kind::Bytes}},     {{"data", Kind::Bytes}, {"bus", Kind::U8}},
    {{"data", Kind::Strings}},   {{"data", Kind::U8}},
    {{"data", Kind::OptU16}},    {{"data", Kind::FlashOptions}},
    {{"data", Kind::OptExpect}}, {{"data", Kind::String}},
};

void expect_same(const std::string& json) {
  Payload p;
  p.json = json;
  for (const auto& defs : kDefs) {
    const auto lifted = app_lib::args::detail::decode("c", defs, p, Road::Lifted);
    const auto strict = app_lib::args::detail::decode("c", defs, p, Road::Strict);
    EXPECT_EQ(show(lifted), show(strict)) << "kind " << static_cast<int>(defs[0].kind) << " in " << json;
  }
}

TEST(LiftedByteArrays, AnswerAsTheStrictReaderDoes) {
  for (const auto& a : kArrays) {
    for (const auto& json : payloads(a)) expect_same(json);
  }
}

TEST(LiftedByteArrays, LargeArraysAnswerAsTheStrictReaderDoes) {
  std::mt19937 rng(7);
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += std::to_string(rng() % 256) + (i % 97 == 0 ? " , " : ",");
  big.back() = ']';
  expect_same(R"({"data":)" + big + "}");
  expect_same(R"({"data":)" + big.substr(0, big.size() - 1) + ",256]}");  // refused at the very end
  expect_same(R"({"data":)" + big.substr(0, big.size() - 1) + ",1.0]}");
}

// Which arrays take the fast road, and what the reader then sees.
TEST(LiftedByteArrays, LiftsPlainArraysOfSmallIntegersOnly) {
  struct Case {
    std::string text;
    std::string after;  // the text the reader sees
    std::vector<std::vector<std::uint8_t>> lifted;
  } cases[] = {
      {R"({"a":[1,2,3]})", R"({"a":[1    ]})", {{1, 2, 3}}},
      {R"({"a":[ 255 , 0 ]})", R"({"a":[ 255     ]})", {{255, 0}}},
      {R"({"a":[7],"b":[[1,2],3]})", R"({"a":[7],"b":[[1  ],3]})", {{7}, {1, 2}}},
      {R"({"a":"[1,2]","b":"\\","c":[4,5]})", R"({"a":"[1,2]","b":"\\","c":[4  ]})", {{4, 5}}},
      {R"({"a":"\"[1,2]"})", R"({"a":"\"[1,2]"})", {}},
      {R"({"a":[],"b":[01],"c":[-1],"d":[256],"e":[1.0],"f":[1e0],"g":[1,2)",
       R"({"a":[],"b":[01],"c":[-1],"d":[256],"e":[1.0],"f":[1e0],"g":[1,2)",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    simdjson::padded_string padded(c.text);
    auto lifted = app_lib::args::detail::lift_byte_arrays(padded.data(), padded.size());
    EXPECT_EQ(std::string_view(padded.data(), padded.size()), c.after);
    std::vector<std::vector<std::uint8_t>> got;
    for (std::size_t i = 0; i < padded.size(); ++i) {
      if (auto b = lifted.take(padded.data() + i)) got.push_back(std::move(*b));
    }
    EXPECT_EQ(got, c.lifted);
  }
}

TEST(LiftedByteArrays, TheLimitHoldsOnTheFastRoad) {
  using app_lib::args::kMaxBytes;
  auto array = [](std::size_t n) {
    std::string s = "{\"data\":[";
    s.reserve(2 * n + 16);
    for (std::size_t i = 0; i < n; ++i) s += "1,";
    s.back() = ']';
    return s + "}";
  };
  const ArgDef def[] = {{"data", Kind::Bytes}};
  const std::string at = array(kMaxBytes);
  Payload p;
  p.json = at;
  auto r = app_lib::args::decode("c", def, p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>((*r)[0]).size(), kMaxBytes);
  // One more is not lifted: the strict reader counts it and refuses it with
  // the limit, as the bulk route shows (the whole decode is too slow here).
  const std::string over = "[" + at.substr(9, at.size() - 11) + ",1]";
  std::vector<std::uint8_t> bytes;
  simdjson::padded_string padded(over);
  EXPECT_FALSE(app_lib::args::detail::scan_byte_array(padded.data(), bytes).ok);
  EXPECT_EQ(bytes.size(), kMaxBytes);
}

}  // namespace
