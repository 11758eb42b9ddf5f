#include "shell/bridge_bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace shell {

namespace {

// The largest whole number a double holds exactly, as the page's numbers are.
constexpr double kMaxExact = 9007199254740991.0;  // 2^53 - 1

bool whole(double v, double lo, double hi) {
  return std::isfinite(v) && v >= lo && v <= hi && std::floor(v) == v;
}

}  // namespace

std::string bytes_refused(std::string_view key) {
  if (key == kPayloadKey) return "invalid bytes payload";
  return fmt::format("invalid bytes for `{}`", key);
}

tv::Result<ByteCounts> read_counts(const std::vector<std::pair<std::string, double>>& declared) {
  ByteCounts counts;
  std::size_t total = 0;
  for (const auto& [key, count] : declared) {
    // Compared as a double first: a count past the cap never becomes a size_t.
    if (!whole(count, 0, kMaxExact)) return tv::err(tv::ErrorKind::Invalid, bytes_refused(key));
    if (count > static_cast<double>(kMaxCallBytes - total)) {
      return tv::err(tv::ErrorKind::Invalid,
                     fmt::format("invalid bytes: more than {} MiB in one call", kMaxCallBytes >> 20));
    }
    const auto n = static_cast<std::size_t>(count);
    if (!counts.emplace(key, n).second) return tv::err(tv::ErrorKind::Invalid, bytes_refused(key));
    total += n;
  }
  return counts;
}

std::optional<std::uint64_t> read_ticket(double ticket) {
  if (!whole(ticket, 1, kMaxExact)) return std::nullopt;
  return static_cast<std::uint64_t>(ticket);
}

ByteAssembly::ByteAssembly(const ByteCounts& counts) : counts_(counts) {
  assert(!counts.empty());
  std::size_t longest = 0;
  for (const auto& [key, count] : counts) {
    // Reserved, not filled: memory is touched only by bytes that arrive, so a
    // count the page declares and never sends costs next to nothing.
    values_[key].reserve(count);
    longest = std::max(longest, count);
  }
  // Empty values still need one take to show they are there.
  missing_ = std::max<std::size_t>(1, (longest + kTakeBytes - 1) / kTakeBytes);
  received_.assign(missing_, false);
}

std::string ByteAssembly::script(std::uint64_t ticket, std::size_t part) const {
  return fmt::format("window.tonvale.take({}, {}, {})", ticket, part * kTakeBytes, kTakeBytes);
}

void ByteAssembly::refuse(std::string_view key) {
  failed_ = true;
  refusal_ = bytes_refused(key);
  values_.clear();
}

void ByteAssembly::add(std::size_t part, const TakenPart& taken) {
  if (failed_) return;
  if (part >= received_.size() || received_[part]) return refuse(counts_.begin()->first);
  const std::size_t offset = part * kTakeBytes;
  for (auto& [key, value] : values_) {
    const std::size_t count = counts_.at(key);
    const std::size_t want = offset >= count ? 0 : std::min(kTakeBytes, count - offset);
    const auto it = taken.find(key);
    if (it == taken.end() || !it->second || it->second->size() != want) return refuse(key);
    if (want == 0) continue;
    const std::uint8_t* data = it->second->data();
    if (offset >= value.size()) {
      // In order, or past a gap that a part still to come fills.
      value.resize(offset);
      value.insert(value.end(), data, data + want);
    } else {
      std::memcpy(value.data() + offset, data, want);
    }
  }
  // A key nobody declared: the take answers for this call alone.
  for (const auto& [key, slice] : taken) {
    if (!counts_.contains(key)) return refuse(key);
  }
  received_[part] = true;
  --missing_;
}

}  // namespace shell
