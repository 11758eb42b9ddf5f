/*
 * Turns a parsed image and the data derived from it into JSON, with one encode overload per
 * record. The overloads nest: MvaInfo encodes its Mva, which encodes its blocks, code metadata and
 * flash regions. Keys are listed by hand, so a field added to a record stays out of the JSON until
 * it is added here as well.
 */
#include "lib_desktop/json_mva.hpp"

namespace app_lib {
// A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
// array. The ordered json type keeps the keys in the order written, so moving a line changes the
// output.
json encode(const mva::Block& b) {
  return {{"id", b.id},
          {"name", b.name},
          {"file_offset", b.file_offset},
          {"len_in_file", b.len_in_file},
          {"flash_addr", b.flash_addr},
          {"has_flash_addr", b.has_flash_addr},
          {"payload_file_offset", b.payload_file_offset},
          {"payload_len", b.payload_len}};
}

json encode(const mva::CodeMeta& c) {
  return {{"flashboot_size", c.flashboot_size},
          {"flashboot_size_checksum", c.flashboot_size_checksum},
          {"flashboot_size_checksum_ok", c.flashboot_size_checksum_ok},
          {"flashboot_aligned", c.flashboot_aligned},
          {"code_size", c.code_size},
          {"code_flash_addr", c.code_flash_addr},
          {"all_code_crc", c.all_code_crc},
          {"fast_code_crc", c.fast_code_crc},
          {"const_addr_in_code", c.const_addr_in_code},
          {"config_addr_in_code", c.config_addr_in_code},
          {"encrypt_flag", c.encrypt_flag},
          {"encrypted", c.encrypted},
          {"const_addr_ok", c.const_addr_ok},
          {"hdr_magic_ok", c.hdr_magic_ok},
          {"hdr2_b8", c.hdr2_b8},
          {"hdr2_cc", c.hdr2_cc},
          {"hdr2_magic_ok", c.hdr2_magic_ok},
          {"dual_bank_marker", or_null(c.dual_bank_marker)}};
}

json encode(const mva::FlashRegion& r) {
  return {{"name", r.name}, {"flash_start", r.flash_start}, {"flash_end", r.flash_end}, {"size", r.size}};
}

// The bare name encode passed to array_of and or_null is an overload set. The item type is deduced
// from the first argument alone, and that picks the matching overload: Block for blocks,
// FlashRegion for flash_map.
json encode(const mva::Mva& m) {
  return {{"chip_type", m.chip_type},
          {"chip_variant", m.chip_variant},
          {"chip_key", m.chip_key},
          {"chip_name", m.chip_name},
          {"block_count", m.block_count},
          {"blocks", array_of(m.blocks, encode)},
          {"total_size", m.total_size},
          {"crc_ok", m.crc_ok},
          {"crc_computed", m.crc_computed},
          {"crc_stored", m.crc_stored},
          {"bytes_after_last_block", m.bytes_after_last_block},
          {"code_meta", or_null(m.code_meta, encode)},
          {"flash_map", array_of(m.flash_map, encode)}};
}

json encode(const proto::BasicBody& b) {
  return {{"bytes", b.bytes},           {"code_size", b.code_size},     {"const_size", b.const_size},
          {"const_addr", b.const_addr}, {"config_size", b.config_size}, {"config_addr", b.config_addr},
          {"has_code", b.has_code},     {"has_const", b.has_const},     {"has_config", b.has_config},
          {"warnings", b.warnings}};
}

json encode(const proto::PlanEntry& e) {
  return {{"label", e.label},
          {"len", e.len},
          {"n_chunks", e.n_chunks},
          {"erase_wait_ms", e.erase_wait_ms},
          {"flash_addr", e.flash_addr}};
}

json encode(const proto::MiniMvaInfo& i) {
  return {{"total_len", i.total_len}, {"raw_len", i.raw_len},   {"hdr_len", i.hdr_len},  {"crc", i.crc},
          {"head_hex", i.head_hex},   {"tail_hex", i.tail_hex}, {"verified", i.verified}};
}

// Both mini and mini_err are written in each case, with null for an absent one, so a reader tests
// the value and not whether the key exists.
json encode(const MvaInfo& i) {
  return {{"mva", encode(i.mva)},
          {"basic", encode(i.basic)},
          {"basic_hex", i.basic_hex},
          {"plan", array_of(i.plan, encode)},
          {"mini", or_null(i.mini, encode)},
          {"mini_err", or_null(i.mini_err)}};
}

}  // namespace app_lib
