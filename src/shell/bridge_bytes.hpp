#pragma once
// Bytes the page hands over stay out of the channel's JSON. The bootstrap
// keeps a copy of them under a random ticket and sends only their counts; the
// bridge then takes them with script calls, which the engine answers with
// byte arrays, no text encoding on either side. One take per 256 KiB: the
// engine moves many small byte arrays far faster than one large one (8 MiB
// as 32 parts in about a tenth of the time of one part). These are the rules
// for what the page declares and how the parts add up to the call's bytes;
// the page is untrusted, so every part is checked.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace shell {

// All keys of one call together: far above what any command takes (the
// argument reader refuses a bytes value over 16 MiB with its own text), low
// enough that a mistaken call never has megabytes by the hundred copied across
// processes.
inline constexpr std::size_t kMaxCallBytes = std::size_t{64} << 20;
// The bytes of every key one take brings.
inline constexpr std::size_t kTakeBytes = std::size_t{256} << 10;

// The key under which a call whose whole payload is bytes keeps them.
inline constexpr std::string_view kPayloadKey = "";

using ByteCounts = std::map<std::string, std::size_t>;
using ByteValues = std::map<std::string, std::vector<std::uint8_t>>;
// One take's answer: per key its slice, or nothing when the value is not bytes.
using TakenPart = std::map<std::string, std::optional<std::span<const std::uint8_t>>>;

// The refusal for the bytes under `key`.
std::string bytes_refused(std::string_view key);

// The counts the page declared, key by key: each a whole number, not
// negative, and all together at most kMaxCallBytes.
tv::Result<ByteCounts> read_counts(const std::vector<std::pair<std::string, double>>& declared);

// A ticket the bootstrap could have made: a whole number from 1 to 2^53 - 1.
std::optional<std::uint64_t> read_ticket(double ticket);

// The bytes of one call, put together from its parts in any order.
class ByteAssembly {
 public:
  // `counts` must not be empty.
  explicit ByteAssembly(const ByteCounts& counts);

  std::size_t parts() const { return received_.size(); }
  // The script that takes part `part` of every key: only digits are put in.
  std::string script(std::uint64_t ticket, std::size_t part) const;

  // Adds one part: accepted when it holds exactly the declared keys, each with
  // the slice that part must have. After a refusal nothing more is accepted.
  void add(std::size_t part, const TakenPart& taken);
  bool complete() const { return !failed_ && missing_ == 0; }
  // The first refusal, if any.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // The bytes, once complete.
  ByteValues take() && { return std::move(values_); }

 private:
  void refuse(std::string_view key);

  ByteCounts counts_;
  ByteValues values_;
  std::vector<bool> received_;
  std::size_t missing_ = 0;
  bool failed_ = false;
  std::optional<std::string> refusal_;
};

}  // namespace shell
