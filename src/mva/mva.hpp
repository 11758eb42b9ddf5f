#pragma once
// The MVA firmware container: header, typed blocks, CRC trailer. The model
// keeps offsets into the caller's file bytes and never copies block data.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mva/layout.hpp"

namespace mva {

struct Block {
  std::uint8_t id = 0;
  std::string name;
  std::uint64_t file_offset = 0;
  std::uint32_t len_in_file = 0;
  std::uint32_t flash_addr = 0;
  bool has_flash_addr = false;
  std::uint64_t payload_file_offset = 0;
  std::uint64_t payload_len = 0;

  bool operator==(const Block&) const = default;
};

struct CodeMeta {
  std::uint32_t flashboot_size = 0;
  std::uint8_t flashboot_size_checksum = 0;
  bool flashboot_size_checksum_ok = false;
  std::uint32_t flashboot_aligned = kFlashBootArea;
  std::uint32_t code_size = 0;
  std::uint32_t code_flash_addr = 0;
  std::uint32_t all_code_crc = 0;
  std::uint32_t fast_code_crc = 0;
  std::uint32_t const_addr_in_code = 0;
  std::uint32_t config_addr_in_code = 0;
  std::uint8_t encrypt_flag = 0;
  bool encrypted = false;
  bool const_addr_ok = false;
  bool hdr_magic_ok = false;
  std::uint32_t hdr2_b8 = 0;
  std::uint32_t hdr2_cc = 0;
  bool hdr2_magic_ok = false;
  std::optional<std::uint8_t> dual_bank_marker;

  bool operator==(const CodeMeta&) const = default;
};

struct FlashRegion {
  std::string name;
  std::uint32_t flash_start = 0;
  std::uint32_t flash_end = 0;  // flash_start + size, wrapping
  std::uint32_t size = 0;

  bool operator==(const FlashRegion&) const = default;
};

struct Mva {
  std::uint8_t chip_type = 0;
  std::uint8_t chip_variant = 0;
  std::uint16_t chip_key = 0;
  std::string chip_name;
  std::uint8_t block_count = 0;
  std::vector<Block> blocks;
  std::uint64_t total_size = 0;
  bool crc_ok = false;
  std::uint16_t crc_computed = 0;
  std::uint16_t crc_stored = 0;
  std::int64_t bytes_after_last_block = 0;
  std::optional<CodeMeta> code_meta;
  std::vector<FlashRegion> flash_map;
};

// Rejects only files whose structure cannot be walked; everything else is
// reported through the model's values and flags.
tv::Result<Mva> parse(std::span<const std::uint8_t> data);

// Little-endian reads at positions already known to lie inside data.
std::uint32_t u24le(std::span<const std::uint8_t> data, std::uint64_t pos);
std::uint32_t u32le(std::span<const std::uint8_t> data, std::uint64_t pos);

const char* chip_name(std::uint16_t chip_key);
const char* block_name(std::uint8_t id);

// The first block of the given kind in file order, or null.
const Block* first_block(const Mva& m, std::uint8_t id);

}  // namespace mva
