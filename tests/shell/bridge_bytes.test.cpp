// What the page declares about the bytes of a call and how the parts it is
// taken in add up: counts that are not whole numbers or add up past the cap,
// tickets that could put anything but digits into the script, and parts that
// differ from the declaration in any way are all refused, and nothing after a
// refusal is taken.
#include "shell/bridge_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace {

using Declared = std::vector<std::pair<std::string, double>>;

// The page's numbers arrive as doubles, so the cap is compared as one. At 64 MiB a double still
// holds each whole number exactly, which makes kCap - 1 and kCap + 1 true neighbours of the limit.
constexpr double kCap = static_cast<double>(shell::kMaxCallBytes);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The product alone repeats after 256 bytes, so slices put in the wrong place could still compare
// equal. The shift adds one per 8192 bytes: byte 0 is 0, byte 8192 is 1 and byte 262144, the first
// of part 1, is 32. Neighbouring parts therefore differ, while parts eight apart match again.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
  return v;
}

TEST(BridgeBytes, CountsAreWholeNumbersWithinTheCap) {
  // The cap holds for the sum, whichever key crosses it, and kCap itself still passes. Negative,
  // fractional, non-finite and huge counts are blamed on their key instead, as is a key declared
  // twice.
  const struct {
    Declared declared;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{}, nullptr},
      {{{"bytes", 0}, {"data", 1}, {"more", 2}, {"last", 3}}, nullptr},
      {{{"bytes", 8 << 20}}, nullptr},
      {{{"bytes", kCap}}, nullptr},
      {{{"a", kCap - 1}, {"b", 1}}, nullptr},
      {{{"", 5}}, nullptr},
      {{{"bytes", kCap + 1}}, "invalid bytes: more than 64 MiB in one call"},
      {{{"a", kCap}, {"b", 1}}, "invalid bytes: more than 64 MiB in one call"},
      {{{"a", 1}, {"b", kCap}}, "invalid bytes: more than 64 MiB in one call"},
      {{{"bytes", 1e300}}, "invalid bytes for `bytes`"},
      {{{"bytes", -1}}, "invalid bytes for `bytes`"},
      {{{"bytes", 1.5}}, "invalid bytes for `bytes`"},
      {{{"data", kNaN}}, "invalid bytes for `data`"},
      {{{"data", kInf}}, "invalid bytes for `data`"},
      {{{"", -1}}, "invalid bytes payload"},
      {{{"bytes", 1}, {"bytes", 2}}, "invalid bytes for `bytes`"},
  };
  for (const auto& c : cases) {
    const auto got = shell::read_counts(c.declared);
    // Cases are named in failure messages by their first key; front() on the empty declaration
    // would be undefined.
    const std::string what = c.declared.empty() ? "none" : c.declared.front().first;
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << what << ": " << got.error();
      // Equal sizes together with the lookups below show that no key was lost or added.
      ASSERT_EQ(got->size(), c.declared.size()) << what;
      for (const auto& [key, count] : c.declared) EXPECT_EQ(got->at(key), static_cast<std::size_t>(count)) << key;
    } else {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error(), c.refusal) << what;
      EXPECT_EQ(got.kind(), tv::ErrorKind::Invalid) << what;
    }
  }
}

TEST(BridgeBytes, OnlyWholeTicketsAndNumbersReachTheScript) {
  EXPECT_EQ(shell::read_ticket(1), 1u);
  // 2^53 - 1 is the last whole number a double tells apart from its neighbours. 2^53 is refused
  // below, since 2^53 + 1 would round to the same ticket.
  EXPECT_EQ(shell::read_ticket(9007199254740991.0), 9007199254740991u);
  for (const double ticket : {0.0, -1.0, 1.5, 9007199254740992.0, 1e300, kNaN, kInf, -kInf}) {
    EXPECT_FALSE(shell::read_ticket(ticket)) << ticket;
  }
  // Three full parts are declared, so part numbers 0 to 2 can be asked for.
  const shell::ByteAssembly bytes({{"bytes", 3 * shell::kTakeBytes}});
  // Large tickets as digits, never in exponent form.
  EXPECT_EQ(bytes.script(4500000000000000u, 0), "window.tonvale.take(4500000000000000, 0, 262144)");
  // The arguments are ticket, offset and length: part 2 starts at 2 * 262144 = 524288.
  EXPECT_EQ(bytes.script(7, 2), "window.tonvale.take(7, 524288, 262144)");
}

// The parts a take brings for `values`, as the bootstrap slices them.
std::vector<shell::TakenPart> parts_of(const shell::ByteValues& values, std::size_t parts) {
  std::vector<shell::TakenPart> out(parts);
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t offset = p * shell::kTakeBytes;
    for (const auto& [key, v] : values) {
      // Both ends are clamped to the value. For a 3-byte value in part 1 the offset is 262144, so
      // begin and end are both 3 and the slice is empty, but its key is still there.
      const std::size_t begin = std::min(offset, v.size());
      const std::size_t end = std::min(offset + shell::kTakeBytes, v.size());
      // The spans view the vectors in `values` and copy nothing, so the parts must not outlive
      // them.
      out[p][key] = std::span<const std::uint8_t>(v.data() + begin, end - begin);
    }
  }
  return out;
}

// Builds the declaration that matches `values`, the one the slices from parts_of() are expected to
// fill.
shell::ByteCounts counts_of(const shell::ByteValues& values) {
  shell::ByteCounts counts;
  for (const auto& [key, v] : values) counts[key] = v.size();
  return counts;
}

TEST(BridgeBytes, PartsAddUpToTheBytesAtEverySize) {
  constexpr std::size_t k = shell::kTakeBytes;
  // Zero bytes still take one part, and one byte past a boundary costs another: 8 MiB / 262144 is
  // 32 parts, 8 MiB + 1 is 33.
  const struct {
    std::size_t size;
    std::size_t parts;
  } cases[] = {
      {0, 1}, {1, 1}, {2, 1}, {3, 1}, {k - 1, 1}, {k, 1}, {k + 1, 2}, {2 * k, 2}, {8u << 20, 32}, {(8u << 20) + 1, 33},
  };
  for (const auto& c : cases) {
    const shell::ByteValues values{{std::string(shell::kPayloadKey), pattern(c.size)}};
    shell::ByteAssembly bytes(counts_of(values));
    ASSERT_EQ(bytes.parts(), c.parts) << c.size;
    const auto parts = parts_of(values, c.parts);
    // Last part first: the parts are placed by their number, not their arrival.
    for (std::size_t p = c.parts; p-- > 0;) {
      EXPECT_FALSE(bytes.complete()) << c.size;
      bytes.add(p, parts[p]);
    }
    ASSERT_TRUE(bytes.complete()) << c.size << ": " << bytes.refusal().value_or("");
    // take() is called on an rvalue and gives the bytes up, so each size gets an assembly of its
    // own.
    EXPECT_EQ(std::move(bytes).take(), values) << c.size;
  }
  // Keys of different lengths: the shorter ones bring empty slices in the later parts.
  const shell::ByteValues mixed{{"bytes", pattern(2 * k + 5)}, {"data", pattern(3)}, {"empty", {}}};
  shell::ByteAssembly bytes(counts_of(mixed));
  ASSERT_EQ(bytes.parts(), 3u);
  for (std::size_t p = 0; p < 3; ++p) bytes.add(p, parts_of(mixed, 3)[p]);
  ASSERT_TRUE(bytes.complete()) << bytes.refusal().value_or("");
  EXPECT_EQ(std::move(bytes).take(), mixed);
}

TEST(BridgeBytes, APartUnlikeTheDeclarationRefusesTheCall) {
  constexpr std::size_t k = shell::kTakeBytes;
  // `bytes` needs two parts, the second holding 3 bytes; `empty` has nothing to bring but must
  // still appear in both.
  const shell::ByteValues values{{"bytes", pattern(k + 3)}, {"empty", {}}};
  const auto good = parts_of(values, 2);
  // Changes a copy of a good part, so the cases cannot spoil one another.
  const auto with = [&](std::size_t p, auto change) {
    auto part = good[p];
    change(part);
    return part;
  };
  // Four bytes where part 1 is due three. It is a named vector because the span in the case only
  // views it and is read later, in the loop.
  const std::vector<std::uint8_t> longer = pattern(4);
  const struct {
    const char* name;
    std::size_t part;
    shell::TakenPart taken;
    const char* refusal;
  } cases[] = {
      {"a slice one byte short", 1, with(1, [](auto& t) { t["bytes"] = t["bytes"]->first(2); }),
       "invalid bytes for `bytes`"},
      {"a slice one byte over", 1, with(1, [&](auto& t) { t["bytes"] = std::span(longer); }),
       "invalid bytes for `bytes`"},
      {"a value that is not bytes", 1, with(1, [](auto& t) { t["bytes"] = std::nullopt; }),
       "invalid bytes for `bytes`"},
      {"a key missing", 1, with(1, [](auto& t) { t.erase("empty"); }), "invalid bytes for `empty`"},
      {"a key nobody declared", 1, with(1, [](auto& t) { t["extra"] = std::span<const std::uint8_t>(); }),
       "invalid bytes for `extra`"},
      {"nothing taken (the page went away)", 1, {}, "invalid bytes for `bytes`"},
      {"a part past the end", 2, good[1], "invalid bytes for `bytes`"},
      {"the same part twice", 0, good[0], "invalid bytes for `bytes`"},
  };
  for (const auto& c : cases) {
    shell::ByteAssembly bytes(counts_of(values));
    // A correct part 0 goes in first, so the refusal can come only from the part under test.
    bytes.add(0, good[0]);
    ASSERT_FALSE(bytes.refusal()) << c.name;
    bytes.add(c.part, c.taken);
    ASSERT_TRUE(bytes.refusal()) << c.name;
    EXPECT_EQ(*bytes.refusal(), c.refusal) << c.name;
    // Abandoned midway: what came later changes nothing.
    bytes.add(1, good[1]);
    // For the cases that spoiled part 1, the good part 1 just added would have completed the call
    // had the refusal not ended it.
    EXPECT_FALSE(bytes.complete()) << c.name;
    EXPECT_EQ(*bytes.refusal(), c.refusal) << c.name;
  }
  // A payload of bytes is named as such.
  shell::ByteAssembly payload({{std::string(shell::kPayloadKey), 1}});
  // The taken part lacks the declared key altogether, which is refused just like a wrong length.
  payload.add(0, {});
  ASSERT_TRUE(payload.refusal());
  EXPECT_EQ(*payload.refusal(), "invalid bytes payload");
}

}  // namespace
