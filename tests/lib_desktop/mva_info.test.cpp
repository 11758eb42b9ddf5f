/*
 * Checks how a firmware file is read from disk, parsed, summarised and turned into the JSON the
 * page receives. The tests build files with MvaBuilder, write them to a temporary path and pass
 * that path to inspect_mva, so reading and parsing are exercised together. Problems that leave the
 * file readable, such as a wrong CRC or absent code, must come back as data in the result, while
 * an unreadable or too short file is an error. The JSON tests then pin key order, number types and
 * one complete answer, since the page depends on that exact form.
 */
#include "lib_desktop/mva_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib_desktop/files.hpp"
#include "lib_desktop/json_mva.hpp"
#include "mva_builder.hpp"

namespace {

using app_lib::json;
using tvtest::MvaBuilder;

// Returns the keys in the order the object is iterated. The lists compared below are not
// alphabetical, so they hold only while `json` keeps the order of insertion.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Writes the bytes and inspects them by path. A failure is recorded here and an empty MvaInfo
// returned, so the calling test carries on and its later checks may fail as a consequence.
app_lib::MvaInfo inspect_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = tvtest::temp_path(name);
  tvtest::write_file(path, bytes);
  auto r = app_lib::inspect_mva(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : app_lib::MvaInfo{};
}

TEST(ReadFile, ErrorsNameThePathAndTheReason) {
  const std::string missing = tvtest::temp_path("does-not-exist.mva");
  auto r = app_lib::read_file(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Không đọc được file " + missing + ": No such file or directory");

  const std::string dir = tvtest::temp_path("a-directory");
  // On Linux a directory can be opened for reading and the error comes only from the read itself,
  // a later step than the one that fails for a missing file.
  std::filesystem::create_directories(dir);
  auto d = app_lib::read_file(dir);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "Không đọc được file " + dir + ": Is a directory");
}

TEST(ReadFile, ReadsWholeFilesOfAnySize) {
  // An empty file is a success with no bytes, not an error. 300000 is no multiple of 4096 (73
  // blocks and 992 bytes over), so a reader working in blocks must also keep a partial last one.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{300000}}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = tvtest::pattern_byte(9, i);
    const std::string path = tvtest::temp_path("whole.bin");
    tvtest::write_file(path, bytes);
    auto r = app_lib::read_file(path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, bytes) << n;
  }
}

TEST(InspectMva, ErrorsAreTheReadOrParseMessage) {
  const std::string missing = tvtest::temp_path("nope.mva");
  auto r = app_lib::inspect_mva(missing);
  ASSERT_FALSE(r.ok());
  // The message equals the one read_file gives, with nothing put in front of it, and the parser's
  // message below is passed on in the same way.
  EXPECT_EQ(r.error(), "Không đọc được file " + missing + ": No such file or directory");

  const std::string small = tvtest::temp_path("small.mva");
  tvtest::write_file(small, std::vector<std::uint8_t>{0x4D, 0x56, 0, 0, 1});
  auto s = app_lib::inspect_mva(small);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "File too small: 5 bytes");
}

TEST(InspectMva, FullFile) {
  auto info = inspect_file("full.mva", MvaBuilder()
                                           .version(2)
                                           .code(0, 0x2000, {.flashboot_size = 0x300})
                                           .constant(0x1F0000, 5000)
                                           .config(0x1FF000, 300)
                                           .config(0x1FE000, 10)
                                           .bad_crc()
                                           .build());
  EXPECT_FALSE(info.mva.crc_ok);  // reported, not refused
  // A file with code metadata has `mini` and no `mini_err`; the file without code further down has
  // it the other way round.
  ASSERT_TRUE(info.mini);
  EXPECT_FALSE(info.mini_err);
  EXPECT_EQ(info.mini->raw_len, 0x300u);
  // Each of the 56 bytes takes two digits, with a space between neighbours: 56 * 3 - 1 = 167
  // characters. The 24 characters compared next are the first eight bytes with their spaces.
  EXPECT_EQ(info.basic_hex.size(), 56u * 3 - 1);
  EXPECT_EQ(info.basic_hex.substr(0, 24), "00 00 00 00 00 00 00 00 ");
  ASSERT_EQ(info.plan.size(), 3u);
  // The file has two config blocks, but the plan holds a single Config entry, with the length and
  // address of the first: 300 bytes at 0x1FF000. The flash map below still lists both.
  EXPECT_EQ(info.plan[2], (proto::PlanEntry{"Config", 300, 1, 3, 0x1FF000}));
  std::size_t config_regions = 0;
  for (const auto& r : info.mva.flash_map) config_regions += r.name == "Config";
  EXPECT_EQ(config_regions, 2u);
}

TEST(InspectMva, FileWithoutCode) {
  auto info = inspect_file("nocode.mva", MvaBuilder().version(2).constant(0x1F0000, 5).build());
  json j = app_lib::encode(info);
  EXPECT_TRUE(j["mva"]["code_meta"].is_null());
  // The constant block is in the plan but not in the flash map, which stays empty when there is no
  // code. It must be an empty array and not null.
  EXPECT_EQ(j["mva"]["flash_map"], json::array());
  ASSERT_EQ(j["plan"].size(), 1u);
  EXPECT_EQ(j["plan"][0]["label"], "Const");
  EXPECT_TRUE(j["mini"].is_null());
  EXPECT_EQ(j["mini_err"], "Missing code metadata for FlashBoot");
}

TEST(InspectJson, KeysInDeclarationOrderAndPlainNumbers) {
  // These values are chosen for the edges checked at the end: a chip without a known name, a code
  // address that wraps past 32 bits, a marker of 0xFF and three spare bytes.
  auto info = inspect_file("json.mva", MvaBuilder()
                                           .chip(0x14, 0x01)
                                           .code(0xFFFF0000, 0x100, {.dual_bank_marker = 0xFF})
                                           .constant(0x1F0000, 5)
                                           .free_bytes(3)
                                           .build());
  json j = app_lib::encode(info);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"mva", "basic", "basic_hex", "plan", "mini", "mini_err"}));
  const json& m = j["mva"];
  EXPECT_EQ(keys(m), (std::vector<std::string>{"chip_type", "chip_variant", "chip_key", "chip_name", "block_count",
                                               "blocks", "total_size", "crc_ok", "crc_computed", "crc_stored",
                                               "bytes_after_last_block", "code_meta", "flash_map"}));
  EXPECT_EQ(keys(m["blocks"][0]), (std::vector<std::string>{"id", "name", "file_offset", "len_in_file", "flash_addr",
                                                            "has_flash_addr", "payload_file_offset", "payload_len"}));
  EXPECT_EQ(keys(m["code_meta"]),
            (std::vector<std::string>{"flashboot_size", "flashboot_size_checksum", "flashboot_size_checksum_ok",
                                      "flashboot_aligned", "code_size", "code_flash_addr", "all_code_crc",
                                      "fast_code_crc", "const_addr_in_code", "config_addr_in_code", "encrypt_flag",
                                      "encrypted", "const_addr_ok", "hdr_magic_ok", "hdr2_b8", "hdr2_cc",
                                      "hdr2_magic_ok", "dual_bank_marker"}));
  EXPECT_EQ(keys(m["flash_map"][0]), (std::vector<std::string>{"name", "flash_start", "flash_end", "size"}));
  EXPECT_EQ(keys(j["basic"]),
            (std::vector<std::string>{"bytes", "code_size", "const_size", "const_addr", "config_size", "config_addr",
                                      "has_code", "has_const", "has_config", "warnings"}));
  EXPECT_EQ(keys(j["plan"][0]), (std::vector<std::string>{"label", "len", "n_chunks", "erase_wait_ms", "flash_addr"}));
  EXPECT_EQ(keys(j["mini"]),
            (std::vector<std::string>{"total_len", "raw_len", "hdr_len", "crc", "head_hex", "tail_hex", "verified"}));
  EXPECT_TRUE(j["mini_err"].is_null());

  // Numbers, never hex strings; unknown chip; wrapping addresses; free bytes.
  EXPECT_EQ(m["chip_key"], 0x1401);
  // The key is the type in the high byte and the variant in the low one, 0x14 and 0x01 giving
  // 0x1401. An unknown key is no error; its name becomes "?".
  EXPECT_EQ(m["chip_name"], "?");
  EXPECT_EQ(m["bytes_after_last_block"], 3);
  // The code lies 0x10000 above the address given to the builder, and 0xFFFF0000 + 0x10000 is 0 in
  // 32 bits. The region that starts at 0xFFFF0000 ends at 0 for the same reason, so an end below
  // its start is valid output here.
  EXPECT_EQ(m["code_meta"]["code_flash_addr"], 0);
  EXPECT_EQ(m["code_meta"]["dual_bank_marker"], 0xFF);
  EXPECT_EQ(m["flash_map"].back()["flash_start"], 0xFFFF0000u);
  EXPECT_EQ(m["flash_map"].back()["flash_end"], 0);
  EXPECT_EQ(j["plan"][0]["flash_addr"], 0);
  ASSERT_TRUE(j["basic"]["bytes"].is_array());
  // The same 56 bytes are sent twice, here as an array of numbers and in `basic_hex` as text.
  ASSERT_EQ(j["basic"]["bytes"].size(), 56u);
  EXPECT_EQ(j["basic"]["bytes"][28], 0x6E);
  EXPECT_TRUE(j["mini"]["crc"].is_number_unsigned());
}

TEST(InspectJson, NegativeFreeBytesAndAbsentMarker) {
  // An overlap of 2 makes the count -2, so the field has to be signed. The short code payload
  // still has metadata but no marker, which must be null to stay distinct from a real marker of
  // 0xFF.
  auto info = inspect_file("neg.mva", MvaBuilder().code_payload(0, 300).trailer_overlap(2).build());
  json j = app_lib::encode(info);
  EXPECT_EQ(j["mva"]["bytes_after_last_block"], -2);
  EXPECT_TRUE(j["mva"]["code_meta"]["dual_bank_marker"].is_null());
  EXPECT_EQ(j["mva"]["code_meta"]["dual_bank_marker"].dump(), "null");
}

// A whole answer for the smallest file, as the page receives it.
TEST(InspectJson, SmallestFileVerbatim) {
  auto info = inspect_file("tiny.mva", MvaBuilder().chip(0x55, 0x00).version(0x04030201).build());
  // The CRC is taken from the result and expected in both the computed and the stored field, so
  // the text also proves that the two agree. The offsets add up: the block starts at 5, its 4-byte
  // payload runs from 10 to 14, and the last 4 bytes make the total of 18 with none left over.
  const std::string crc = std::to_string(info.mva.crc_computed);
  EXPECT_EQ(app_lib::encode(info).dump(),
            R"({"mva":{"chip_type":85,"chip_variant":0,"chip_key":21760,"chip_name":"U1X","block_count":1,)"
            R"("blocks":[{"id":1,"name":"Version","file_offset":5,"len_in_file":4,"flash_addr":0,)"
            R"("has_flash_addr":false,"payload_file_offset":10,"payload_len":4}],"total_size":18,"crc_ok":true,)"
            R"("crc_computed":)" +
                crc + R"(,"crc_stored":)" + crc +
                R"(,"bytes_after_last_block":0,"code_meta":null,"flash_map":[]},)"
                R"("basic":{"bytes":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255,0,0,0,0,0,0,0,110,0,0,0,0,0,0,0,)"
                R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"code_size":0,"const_size":0,"const_addr":0,)"
                R"("config_size":0,"config_addr":0,"has_code":false,"has_const":false,"has_config":false,)"
                R"("warnings":["không đọc được metadata trong payload Code"]},)"
                R"("basic_hex":"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 00 00 00 00 00 00 00 )"
                R"(6e 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",)"
                R"("plan":[],"mini":null,"mini_err":"Missing code metadata for FlashBoot"})");
}

}  // namespace
