#pragma once
// MVA files assembled in code from a short description, so tests never depend
// on opaque binary fixtures:
//
//   auto file = tvtest::MvaBuilder()
//                   .chip(0xB2, 0x16)
//                   .version(16)
//                   .code(0x00000000, 8192, {.flashboot_size = 0x800})
//                   .constant(0x1F0000, 5000)
//                   .config(0x1FF000, 300)
//                   .build();
//
// Payload bytes follow a deterministic pattern (see pattern_byte) unless given
// explicitly, so region contents can be compared after a flash.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tvtest {

// Fields of the two code headers inside a Code+FlashBoot payload. Each field is
// written only where it fits in the payload, so short payloads stay short.
struct CodeHeader {
  std::uint32_t flashboot_size = 0x400;
  // Default: the correct sum of the three flashboot_size bytes.
  std::optional<std::uint8_t> flashboot_size_checksum = std::nullopt;
  bool hdr_magic = true;                                            // 0xB0BEBDC9 at +0xC0
  std::uint32_t word_a4 = 0xA4A5A6A7;                               // copied over +0xD0 in the mini-MVA
  std::optional<std::uint32_t> const_addr_in_code = std::nullopt;   // +0xB0; default: the first Const block's address
  std::uint32_t fast_code_crc = 0x00123456;                         // 32-bit word at +0xBC
  std::uint32_t all_code_crc = 0x00ABCDEF;                          // 32-bit word at +0xCC
  std::uint32_t word_d0 = 0xD0D1D2D3;                               // +0xD0
  std::optional<std::uint32_t> config_addr_in_code = std::nullopt;  // +0xD8; default: the first Config block's address
  std::uint8_t encrypt_flag = 0xFF;                                 // +0xFF, 0x55 = encrypted
  // Second header (the Code image's), at +0x10000.
  std::uint32_t hdr2_b8 = 0x0B8B8B8B;
  bool hdr2_magic = true;
  std::uint32_t hdr2_cc = 0x0CCCCCCC;
  std::uint8_t dual_bank_marker = 0x00;  // +0x100D4
};

// The byte at index i of a generated payload for a block of kind id.
std::uint8_t pattern_byte(std::uint8_t id, std::uint64_t i);

class MvaBuilder {
 public:
  MvaBuilder& magic(std::uint8_t b0, std::uint8_t b1);
  MvaBuilder& chip(std::uint8_t type, std::uint8_t variant);
  // Overrides the block count byte (default: the number of blocks added).
  MvaBuilder& block_count(std::uint8_t n);

  // Kind 1 with a 4-byte little-endian version number.
  MvaBuilder& version(std::uint32_t v);
  // Kind 2: a 64 KiB FlashBoot area followed by code_bytes of Code image.
  MvaBuilder& code(std::uint32_t flash_addr, std::uint64_t code_bytes, CodeHeader hdr = {});
  // Kind 2 with a payload of exactly payload_len bytes (may be shorter than 64 KiB).
  MvaBuilder& code_payload(std::uint32_t flash_addr, std::uint64_t payload_len, CodeHeader hdr = {});
  // Kind 3 with n pattern bytes.
  MvaBuilder& flashboot_hdr(std::uint64_t n);
  // Kinds 4 and 5: flash address then the payload.
  MvaBuilder& constant(std::uint32_t flash_addr, std::uint64_t len);
  MvaBuilder& constant(std::uint32_t flash_addr, std::vector<std::uint8_t> payload);
  MvaBuilder& config(std::uint32_t flash_addr, std::uint64_t len);
  MvaBuilder& config(std::uint32_t flash_addr, std::vector<std::uint8_t> payload);
  // Any kind, data exactly as given (for kinds 2/4/5 the address is part of data).
  MvaBuilder& block(std::uint8_t id, std::vector<std::uint8_t> data);
  // A block whose stored length differs from the data that follows it.
  MvaBuilder& block_with_len(std::uint8_t id, std::uint32_t stored_len, std::vector<std::uint8_t> data);

  // Bytes no block covers, between the last block and the CRC trailer.
  MvaBuilder& free_bytes(std::uint64_t n);
  // The trailer overlaps the last n bytes of the last block (n <= 4), giving a
  // negative bytes_after_last_block.
  MvaBuilder& trailer_overlap(std::uint32_t n);
  // Stores the correct CRC xor 0xFFFF.
  MvaBuilder& bad_crc();
  // Omits the trailer altogether: the raw blocks only.
  MvaBuilder& no_trailer();

  std::vector<std::uint8_t> build() const;

 private:
  struct Item {
    std::uint8_t id = 0;
    std::optional<std::uint32_t> stored_len;
    std::vector<std::uint8_t> data;
    // Code blocks: header written at build time, once all addresses are known.
    std::optional<CodeHeader> code_hdr;
  };
  std::uint8_t magic_[2] = {0x4D, 0x56};
  std::uint8_t chip_[2] = {0xB2, 0x16};
  std::optional<std::uint8_t> block_count_;
  std::vector<Item> items_;
  std::uint64_t free_ = 0;
  std::uint32_t overlap_ = 0;
  bool bad_crc_ = false;
  bool no_trailer_ = false;
};

// Two small files many tests share:
// version 3 with Code from 0 (a 0x300-byte FlashBoot), Const and Config, quick
// to flash on a simulated line;
std::vector<std::uint8_t> small_mva();
// version 1.2.5 with Code at 0x10000 (8 KiB), Const and Config (4 KiB each).
std::vector<std::uint8_t> v125_mva();

// Writes bytes to path (creating or truncating it); aborts the test run on failure.
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// A fresh path under the system temporary directory for this process.
std::string temp_path(const std::string& name);

}  // namespace tvtest
