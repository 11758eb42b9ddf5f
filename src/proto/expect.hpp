#pragma once
// What the technician or the production line confirmed about a file (its size
// and computed CRC, as the inspection showed them, and the chip it is for),
// checked against the file a flash actually read, before anything is sent to a
// device.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "mva/mva.hpp"

namespace proto {

struct Expect {
  Expect() = default;
  Expect(std::optional<std::uint64_t> size_, std::optional<std::uint16_t> crc_,
         std::optional<std::string> chip_ = std::nullopt)
      : size(size_), crc(crc_), chip(std::move(chip_)) {}

  std::optional<std::uint64_t> size;
  std::optional<std::uint16_t> crc;   // the CRC-16 computed over the file
  std::optional<std::string> chip;    // the chip's name as inspected ("MT166"); letter case does not matter
  std::optional<std::string> sha256;  // SHA-256 of the whole file: 64 lower-case hex digits
  bool operator==(const Expect&) const = default;
};

// Fails (kind FileRefused) when the CRC stored in the file does not match its
// contents; the flash job refuses such a file before anything is sent.
tv::Status check_crc(const mva::Mva& m);

// Fails (kind FileRefused) with "file changed since inspection: expected {size}
// bytes with CRC 0x{CRC}, found {size} bytes with CRC 0x{CRC}" when the file is
// not the one confirmed; a member left out is not checked nor named. A file for
// another chip than the one confirmed fails (kind FileRefused) with
// "the file is for chip {found}, not {expected}". A file whose SHA-256 is not
// the pinned one fails (kind FileRefused) with "the file's SHA-256 is {found},
// not the pinned {expected}". `bytes` are the file's, of which `file` is the parse.
tv::Status check_expected(const mva::Mva& file, std::span<const std::uint8_t> bytes, const Expect& expected);

}  // namespace proto
