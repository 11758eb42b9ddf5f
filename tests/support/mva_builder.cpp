/*
 * Assembles firmware images in memory for tests. The chained setters only record blocks and
 * options; build() lays them out as a 5-byte head, then the blocks in the order they were added,
 * filler bytes and a 4-byte CRC trailer. Code headers hold the Const and Config addresses, so they
 * are filled in during build(), which lets those blocks be added after the Code block. build()
 * changes nothing in the builder, so it can be called again after further setters.
 */
#include "mva_builder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mva/crc.hpp"

namespace tvtest {
namespace {

// Little-endian write of the low n bytes of v. Bytes past the end of out are dropped one by one,
// which lets a header go into a payload too short for it: 4 bytes at position 6 of an 8-byte
// vector store only the first two.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t pos, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i)
    if (pos + i < out.size()) out[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> pattern(std::uint8_t id, std::uint64_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = pattern_byte(id, i);
  return v;
}

// The flash address is part of the block's data, so the stored length counts it: a 10-byte payload
// gives 14.
std::vector<std::uint8_t> with_addr(std::uint32_t addr, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> d(4 + payload.size());
  put_le(d, 0, addr, 4);
  std::copy(payload.begin(), payload.end(), d.begin() + 4);
  return d;
}

// Writes both code headers into data (address word + payload), each byte only
// where it lies inside the payload.
void write_code_header(std::vector<std::uint8_t>& data, const CodeHeader& h, std::uint32_t const_addr,
                       std::uint32_t config_addr) {
  const std::uint64_t p = 4;  // payload starts after the flash address
  put_le(data, p + 0xA4, h.word_a4, 4);
  put_le(data, p + 0xB0, h.const_addr_in_code.value_or(const_addr), 4);
  put_le(data, p + 0xBC, h.fast_code_crc, 4);
  put_le(data, p + 0xC0, h.hdr_magic ? 0xB0BEBDC9u : 0u, 4);
  put_le(data, p + 0xCC, h.all_code_crc, 4);
  put_le(data, p + 0xD0, h.word_d0, 4);
  put_le(data, p + 0xD8, h.config_addr_in_code.value_or(config_addr), 4);
  put_le(data, p + 0xE0, h.flashboot_size, 3);
  const std::uint32_t fs = h.flashboot_size;
  // The sum keeps its low 8 bits: a flashboot_size of 0x1A40 gives 0x40 + 0x1A + 0x00 = 0x5A.
  const auto sum = static_cast<std::uint8_t>((fs & 0xFF) + ((fs >> 8) & 0xFF) + ((fs >> 16) & 0xFF));
  put_le(data, p + 0xE3, h.flashboot_size_checksum.value_or(sum), 1);
  put_le(data, p + 0xFF, h.encrypt_flag, 1);
  // From here on the offsets belong to the second header, 64 KiB into the payload; a payload of
  // 0x10000 bytes or fewer gets none of it.
  put_le(data, p + 0x100B8, h.hdr2_b8, 4);
  put_le(data, p + 0x100C0, h.hdr2_magic ? 0xB0BEBDC9u : 0u, 4);
  put_le(data, p + 0x100CC, h.hdr2_cc, 4);
  put_le(data, p + 0x100D4, h.dual_bank_marker, 1);
}

}  // namespace

std::uint8_t pattern_byte(std::uint8_t id, std::uint64_t i) {
  // i * 7 alone repeats every 256 bytes, so the i >> 8 term shifts each following page: for id 2,
  // index 0 gives 59 and index 256 gives 62. The id term makes blocks of different kinds differ at
  // the same index.
  return static_cast<std::uint8_t>(i * 7 + (i >> 8) * 3 + id * 29 + 1);
}

MvaBuilder& MvaBuilder::magic(std::uint8_t b0, std::uint8_t b1) {
  magic_[0] = b0;
  magic_[1] = b1;
  return *this;
}

MvaBuilder& MvaBuilder::chip(std::uint8_t type, std::uint8_t variant) {
  chip_[0] = type;
  chip_[1] = variant;
  return *this;
}

MvaBuilder& MvaBuilder::block_count(std::uint8_t n) {
  block_count_ = n;
  return *this;
}

MvaBuilder& MvaBuilder::version(std::uint32_t v) {
  std::vector<std::uint8_t> d(4);
  put_le(d, 0, v, 4);
  return block(1, std::move(d));
}

MvaBuilder& MvaBuilder::code(std::uint32_t flash_addr, std::uint64_t code_bytes, CodeHeader hdr) {
  return code_payload(flash_addr, 0x10000 + code_bytes, hdr);
}

MvaBuilder& MvaBuilder::code_payload(std::uint32_t flash_addr, std::uint64_t payload_len, CodeHeader hdr) {
  // The header is kept beside the data rather than written now, because the Const and Config
  // addresses may not be known yet.
  items_.push_back({2, std::nullopt, with_addr(flash_addr, pattern(2, payload_len)), hdr});
  return *this;
}

MvaBuilder& MvaBuilder::flashboot_hdr(std::uint64_t n) {
  return block(3, pattern(3, n));
}

MvaBuilder& MvaBuilder::constant(std::uint32_t flash_addr, std::uint64_t len) {
  return constant(flash_addr, pattern(4, len));
}

MvaBuilder& MvaBuilder::constant(std::uint32_t flash_addr, std::vector<std::uint8_t> payload) {
  return block(4, with_addr(flash_addr, payload));
}

MvaBuilder& MvaBuilder::config(std::uint32_t flash_addr, std::uint64_t len) {
  return config(flash_addr, pattern(5, len));
}

MvaBuilder& MvaBuilder::config(std::uint32_t flash_addr, std::vector<std::uint8_t> payload) {
  return block(5, with_addr(flash_addr, payload));
}

MvaBuilder& MvaBuilder::block(std::uint8_t id, std::vector<std::uint8_t> data) {
  items_.push_back({id, std::nullopt, std::move(data), std::nullopt});
  return *this;
}

MvaBuilder& MvaBuilder::block_with_len(std::uint8_t id, std::uint32_t stored_len, std::vector<std::uint8_t> data) {
  // stored_len changes only the length field; build() still appends the data in full.
  items_.push_back({id, stored_len, std::move(data), std::nullopt});
  return *this;
}

MvaBuilder& MvaBuilder::free_bytes(std::uint64_t n) {
  free_ = n;
  return *this;
}

MvaBuilder& MvaBuilder::trailer_overlap(std::uint32_t n) {
  // The trailer is 4 bytes long, so it cannot overlap by more than that.
  overlap_ = n > 4 ? 4 : n;
  return *this;
}

MvaBuilder& MvaBuilder::bad_crc() {
  bad_crc_ = true;
  return *this;
}

MvaBuilder& MvaBuilder::no_trailer() {
  no_trailer_ = true;
  return *this;
}

std::vector<std::uint8_t> MvaBuilder::build() const {
  // Address word of the first block of this kind that has at least 4 data bytes, or 0 if there is
  // none. The top byte is widened to unsigned before the shift, since shifting it as an int could
  // reach the sign bit.
  auto addr_of = [&](std::uint8_t id) -> std::uint32_t {
    for (const Item& it : items_)
      if (it.id == id && it.data.size() >= 4)
        return static_cast<std::uint32_t>(it.data[0] | it.data[1] << 8 | it.data[2] << 16 |
                                          static_cast<std::uint32_t>(it.data[3]) << 24);
    return 0;
  };
  std::vector<std::uint8_t> out = {magic_[0], magic_[1], chip_[0], chip_[1],
                                   block_count_.value_or(static_cast<std::uint8_t>(items_.size()))};
  for (const Item& it : items_) {
    // The header goes into a copy, so the recorded block keeps its plain pattern.
    std::vector<std::uint8_t> data = it.data;
    if (it.code_hdr) write_code_header(data, *it.code_hdr, addr_of(4), addr_of(5));
    const std::uint32_t len = it.stored_len.value_or(static_cast<std::uint32_t>(data.size()));
    const std::size_t at = out.size();
    out.resize(at + 5 + data.size());
    out[at] = it.id;
    put_le(out, at + 1, len, 4);
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 5));
  }
  out.resize(out.size() + free_, 0xEE);
  // Returning here means that trailer_overlap and bad_crc have no effect without a trailer.
  if (no_trailer_) return out;
  // The file grows by only the part of the trailer that does not overlap: with 100 bytes so far
  // and an overlap of 1, the size becomes 103 and the trailer starts at 99, over the last byte.
  out.resize(out.size() + 4 - overlap_);
  const std::size_t at = out.size() - 4;
  // Taken once everything before the trailer is in place; bytes the trailer overwrites are not
  // counted.
  std::uint16_t crc = mva::crc16_xmodem(std::span<const std::uint8_t>(out).first(at));
  if (bad_crc_) crc ^= 0xFFFF;
  put_le(out, at, crc, 2);
  // Written out even though it is zero, because with an overlap these bytes may still hold earlier
  // data.
  put_le(out, at + 2, 0, 2);
  return out;
}

// The Code payload is 65536 + 9000 bytes, and the whole file comes to 74611.
std::vector<std::uint8_t> small_mva() {
  return MvaBuilder()
      .version(3)
      .code(0, 9000, {.flashboot_size = 0x300})
      .constant(0x1F0000, 10)
      .config(0x1FF000, 20)
      .build();
}

std::vector<std::uint8_t> v125_mva() {
  return MvaBuilder()
      .version(0x00010205)
      .code(0x10000, 2 * 4096)
      .constant(0x1F0000, 4096)
      .config(0x1FF000, 4096)
      .build();
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open as well, since writing to a stream that never opened leaves it failed.
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// The process id keeps test processes that run at once apart. Within one process the same name
// gives the same path, and only the directory is created.
std::string temp_path(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("tonvale-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

}  // namespace tvtest
