/*
 * Builds small MVA files in memory with MvaBuilder, parses them with mva::parse and compares the
 * resulting model field by field. Structural damage must give an exact error text, while a wrong
 * CRC or a failed header check only clears a flag in a model that is still returned. The expected
 * offsets follow one layout: a 5-byte file header, blocks of a 5-byte header plus payload, then a
 * 4-byte trailer with the CRC in its first two bytes.
 */
#include "mva/mva.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mva/crc.hpp"
#include "mva_builder.hpp"

namespace {

using tvtest::CodeHeader;
using tvtest::MvaBuilder;
using Bytes = std::vector<std::uint8_t>;

// Reports a failed parse with its error text, then returns an empty model so that the test goes
// on. EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function with
// a result.
mva::Mva parse_ok(const Bytes& f) {
  auto r = mva::parse(f);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : mva::Mva{};
}

struct BadFile {
  const char* what;
  Bytes file;
  const char* message;
};

TEST(MvaParse, RefusesFilesWhoseStructureCannotBeWalked) {
  // The offsets can be followed by hand. A Version block takes 5 + 4 bytes, so a second header
  // would start at 0xe and need 5 bytes where only the 4 trailer bytes remain. For length
  // 0xFFFFFFFF the end is 0xe + 5 + 0xFFFFFFFF = 0x100000012; in 32 bits it would wrap to 0x12 and
  // seem to lie inside the 0x17-byte file.
  const BadFile cases[] = {
      {"8 bytes", Bytes{0x4D, 0x56, 0xB2, 0x16, 1, 0, 0, 0}, "File too small: 8 bytes"},
      {"empty", Bytes{}, "File too small: 0 bytes"},
      {"9 bytes, no room for a block header", Bytes{0x4D, 0x56, 0xB2, 0x16, 1, 0, 0, 0, 0},
       "Unexpected EOF at block header offset 0x5"},
      {"MZ magic", MvaBuilder().magic(0x4D, 0x5A).version(1).build(), "Invalid MVA magic: 4D 5A"},
      {"lower-case hex never used", MvaBuilder().magic(0xab, 0x0c).version(1).build(), "Invalid MVA magic: AB 0C"},
      {"block_count 0", MvaBuilder().version(1).block_count(0).build(), "Invalid block_count: 0"},
      {"block_count 17", MvaBuilder().version(1).block_count(17).build(), "Invalid block_count: 17"},
      {"Const declaring more than the file holds", MvaBuilder().block_with_len(4, 100, Bytes(10, 0)).build(),
       // data ends at 5 + 5 + 100 = 0x6e; file is 5 + 5 + 10 + 4 = 0x18
       "Block 0x04 at 0x5: data_end 0x6e exceeds file size 0x18"},
      {"second header missing", MvaBuilder().version(1).block_count(2).build(),
       "Unexpected EOF at block header offset 0xe"},
      {"32-bit length does not wrap", MvaBuilder().version(1).block_with_len(0xAB, 0xFFFFFFFF, {}).build(),
       "Block 0xab at 0xe: data_end 0x100000012 exceeds file size 0x17"},
  };
  for (const auto& c : cases) {
    auto r = mva::parse(c.file);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST(MvaParse, AcceptsSixteenBlocksAndKeepsUnknownKinds) {
  MvaBuilder b;
  // The ids are 0 and 6 to 19, so 1, 2, 4 and 5 do not occur. With the FlashBoot header this makes
  // 16 blocks, the highest count accepted.
  for (int i = 0; i < 15; ++i) b.block(static_cast<std::uint8_t>(i == 0 ? 0 : 5 + i), Bytes(3, 0x11));
  b.flashboot_hdr(7);
  auto m = parse_ok(b.build());
  ASSERT_EQ(m.blocks.size(), 16u);
  EXPECT_EQ(m.block_count, 16);
  EXPECT_EQ(m.blocks[0].name, "Unknown");
  EXPECT_EQ(m.blocks[14].id, 19);
  EXPECT_EQ(m.blocks[14].name, "Unknown");
  EXPECT_EQ(m.blocks[15].name, "FlashBoot-HDR");
  EXPECT_EQ(m.blocks[15].file_offset, 5u + 15 * 8);
  EXPECT_EQ(m.bytes_after_last_block, 0);
}

TEST(MvaParse, ChipNames) {
  const struct {
    std::uint8_t type, variant;
    std::uint16_t key;
    const char* name;
  } cases[] = {{0x14, 0x00, 0x1400, "P20"},      {0x1A, 0x00, 0x1A00, "P40"},      {0x55, 0x00, 0x5500, "U1X"},
               {0xB1, 0x00, 0xB100, "BP10_8M"},  {0xB2, 0x00, 0xB200, "BP10_16M"}, {0xB2, 0x16, 0xB216, "MT166"},
               {0xB2, 0xA8, 0xB2A8, "AP1048P2"}, {0x14, 0x01, 0x1401, "?"},        {0x00, 0x14, 0x0014, "?"}};
  // The key has the type in its high byte and the variant in its low one, so 0xB2 and 0x16 give
  // 0xB216. The name depends on both: 0x1401 and the swapped 0x0014 fall back to "?" although
  // 0x1400 is P20.
  for (const auto& c : cases) {
    auto m = parse_ok(MvaBuilder().chip(c.type, c.variant).version(1).build());
    EXPECT_EQ(m.chip_type, c.type);
    EXPECT_EQ(m.chip_variant, c.variant);
    EXPECT_EQ(m.chip_key, c.key);
    EXPECT_EQ(m.chip_name, c.name);
  }
}

TEST(MvaParse, CrcVerdictIsReportedNotRefused) {
  auto good = MvaBuilder().version(7).build();
  auto m = parse_ok(good);
  EXPECT_TRUE(m.crc_ok);
  EXPECT_EQ(m.crc_computed, m.crc_stored);
  EXPECT_EQ(m.crc_computed, mva::crc16_xmodem_bytewise(std::span(good).first(good.size() - 4)));

  auto bad = parse_ok(MvaBuilder().version(7).bad_crc().build());
  EXPECT_FALSE(bad.crc_ok);
  EXPECT_EQ(bad.crc_stored, bad.crc_computed ^ 0xFFFF);

  // The two trailer tail bytes are ignored.
  good[good.size() - 1] = 0x99;
  EXPECT_TRUE(parse_ok(good).crc_ok);
}

TEST(MvaParse, BlockLayoutForEveryKind) {
  auto f = MvaBuilder()
               .version(0x01020304)
               .block_with_len(2, 2, {0xAA, 0xBB})  // too short for an address
               .constant(0x1F0000, 10)
               .block(4, {1, 2, 3})  // Const without room for an address
               .config(0x1FF000, 0)
               .block(9, {1, 2, 3, 4, 5})
               .build();
  auto m = parse_ok(f);
  // The two lengths differ by the 4 address bytes where a block has room for them: the first Const
  // declares 14 bytes at offset 21, its address takes 26 to 29, and 10 data bytes start at 30. A
  // Code or Const block with fewer than 4 bytes keeps its whole payload as data and gets address
  // 0. A Config of exactly 4 bytes is an address with no data.
  const mva::Block want[] = {
      {1, "Version", 5, 4, 0, false, 10, 4},        {2, "Code+FlashBoot", 14, 2, 0, true, 19, 2},
      {4, "Const", 21, 14, 0x1F0000, true, 30, 10}, {4, "Const", 40, 3, 0, true, 45, 3},
      {5, "Config", 48, 4, 0x1FF000, true, 57, 0},  {9, "Unknown", 57, 5, 0, false, 62, 5},
  };
  ASSERT_EQ(m.blocks.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(m.blocks[i], want[i]) << "block " << i;
  EXPECT_FALSE(m.code_meta);  // Code payload of 2 bytes
  EXPECT_TRUE(m.flash_map.empty());
  EXPECT_EQ(m.total_size, f.size());
}

TEST(MvaParse, BytesAfterLastBlock) {
  // The value is signed: file size minus 4 minus the end of the last block. It cannot go below -4,
  // because a block ending past the file is refused.
  EXPECT_EQ(parse_ok(MvaBuilder().version(1).build()).bytes_after_last_block, 0);
  EXPECT_EQ(parse_ok(MvaBuilder().version(1).free_bytes(37).build()).bytes_after_last_block, 37);
  // The last block ends two bytes before the end of the file.
  auto overlap = MvaBuilder().version(1).block(9, Bytes(6, 0)).trailer_overlap(2).build();
  EXPECT_EQ(parse_ok(overlap).bytes_after_last_block, -2);
  // A block may end exactly at the end of the file, over the whole trailer.
  auto full = MvaBuilder().version(1).block(9, Bytes(6, 0)).trailer_overlap(4).build();
  EXPECT_EQ(parse_ok(full).bytes_after_last_block, -4);
}

// The four second-header thresholds, each at the payload length just below
// and at the point where the field starts being read.
TEST(MvaParse, SecondHeaderFieldsAppearAtTheirThresholds) {
  CodeHeader h{.hdr2_b8 = 0x11223344, .hdr2_cc = 0x55667788, .dual_bank_marker = 0x46};
  const struct {
    std::uint64_t n;
    std::uint32_t b8, cc;
    bool magic;
    std::optional<std::uint8_t> marker;
  } cases[] = {
      {256, 0, 0, false, std::nullopt},
      {0x100BC, 0, 0, false, std::nullopt},  // 65,724: the b8 word fits, yet is not read
      {0x100BD, 0x11223344, 0, false, std::nullopt},
      {0x100C3, 0x11223344, 0, false, std::nullopt},
      {0x100C4, 0x11223344, 0, true, std::nullopt},
      {0x100CF, 0x11223344, 0, true, std::nullopt},
      {0x100D0, 0x11223344, 0x55667788, true, std::nullopt},
      {0x100D4, 0x11223344, 0x55667788, true, std::nullopt},
      {0x100D5, 0x11223344, 0x55667788, true, 0x46},
  };
  // Below its threshold a word reads as 0, but the marker is absent, so a marker byte of 0 can
  // still be told from a payload that is too short.
  for (const auto& c : cases) {
    auto m = parse_ok(MvaBuilder().code_payload(0, c.n, h).build());
    ASSERT_TRUE(m.code_meta) << c.n;
    const auto& cm = *m.code_meta;
    EXPECT_EQ(cm.hdr2_b8, c.b8) << c.n;
    EXPECT_EQ(cm.hdr2_cc, c.cc) << c.n;
    EXPECT_EQ(cm.hdr2_magic_ok, c.magic) << c.n;
    EXPECT_EQ(cm.dual_bank_marker, c.marker) << c.n;
  }
}

TEST(MvaParse, CodeMetaNeedsA256BytePayload) {
  // One byte short of 256 there is no metadata, and without it the flash map stays empty, even
  // though this file has a Const block with an address.
  auto short_code = parse_ok(MvaBuilder().code_payload(0x1000, 255).constant(0, 4).build());
  EXPECT_FALSE(short_code.code_meta);
  EXPECT_TRUE(short_code.flash_map.empty());

  auto m = parse_ok(MvaBuilder().code_payload(0x1000, 256).build());
  ASSERT_TRUE(m.code_meta);
  EXPECT_EQ(m.code_meta->code_size, 0u);
  EXPECT_EQ(m.code_meta->code_flash_addr, 0x11000u);
  ASSERT_EQ(m.flash_map.size(), 2u);
  // The Code region starts 0x10000 past the block's address. This payload ends long before that
  // point, so the region is listed with size 0.
  EXPECT_EQ(m.flash_map[1], (mva::FlashRegion{"Code", 0x11000, 0x11000, 0}));
}

TEST(MvaParse, DecodesTheFirstCodeHeader) {
  // The builder fills the fields left out here so that the checks pass: the size checksum, both
  // magics, and the addresses of the first Const and Config blocks.
  CodeHeader h{.flashboot_size = 0x0102F3,
               .fast_code_crc = 0xEE123456,  // only 24 bits are decoded
               .all_code_crc = 0xFF654321,
               .encrypt_flag = 0x55};
  auto m = parse_ok(
      MvaBuilder().code(0x2000, 0x100, h).constant(0x1F0000, 8).constant(0x300000, 8).config(0x1FF000, 4).build());
  ASSERT_TRUE(m.code_meta);
  const auto& c = *m.code_meta;
  EXPECT_EQ(c.flashboot_size, 0x0102F3u);
  EXPECT_EQ(c.flashboot_size_checksum, 0xF6);  // 0x01 + 0x02 + 0xF3 mod 256
  EXPECT_TRUE(c.flashboot_size_checksum_ok);
  EXPECT_EQ(c.flashboot_aligned, 0x10000u);
  EXPECT_EQ(c.code_size, 0x100u);
  EXPECT_EQ(c.code_flash_addr, 0x12000u);
  EXPECT_EQ(c.fast_code_crc, 0x123456u);
  EXPECT_EQ(c.all_code_crc, 0x654321u);
  EXPECT_EQ(c.const_addr_in_code, 0x1F0000u);
  EXPECT_EQ(c.config_addr_in_code, 0x1FF000u);
  EXPECT_EQ(c.encrypt_flag, 0x55);
  EXPECT_TRUE(c.encrypted);
  EXPECT_TRUE(c.const_addr_ok);  // against the first Const only
  EXPECT_TRUE(c.hdr_magic_ok);
  EXPECT_TRUE(c.hdr2_magic_ok);
  EXPECT_EQ(c.dual_bank_marker, std::optional<std::uint8_t>(0));
}

TEST(MvaParse, HeaderChecksThatFail) {
  // Size 0x000100 sums to 0x01, so the checksum 0x02 is off by one. Flag 0x54 is one bit away from
  // 0x55 and must not count as encrypted.
  CodeHeader h{.flashboot_size = 0x000100,
               .flashboot_size_checksum = 0x02,
               .hdr_magic = false,
               .const_addr_in_code = 0x300000,
               .encrypt_flag = 0x54,
               .hdr2_magic = false};
  auto m = parse_ok(MvaBuilder().code(0, 0x100, h).constant(0x1F0000, 8).constant(0x300000, 8).build());
  const auto& c = *m.code_meta;
  EXPECT_FALSE(c.flashboot_size_checksum_ok);
  EXPECT_FALSE(c.hdr_magic_ok);
  EXPECT_FALSE(c.hdr2_magic_ok);
  EXPECT_FALSE(c.const_addr_ok);  // matches the second Const, not the first
  EXPECT_FALSE(c.encrypted);

  auto no_const = parse_ok(MvaBuilder().code(0, 0x100, {.const_addr_in_code = 0}).build());
  // With no Const block there is nothing to compare with, and an expected address of 0 must not
  // pass as a match.
  EXPECT_FALSE(no_const.code_meta->const_addr_ok);
}

TEST(MvaParse, OnlyTheFirstCodeBlockFeedsTheMetadata) {
  auto m = parse_ok(MvaBuilder()
                        .code_payload(0x4000, 300, {.flashboot_size = 0x10})
                        .code_payload(0x8000, 300, {.flashboot_size = 0x20})
                        .build());
  EXPECT_EQ(m.blocks.size(), 2u);
  EXPECT_EQ(m.code_meta->flashboot_size, 0x10u);
  EXPECT_EQ(m.code_meta->code_flash_addr, 0x14000u);
}

TEST(MvaParse, FlashMapIsStablySortedWithWrappingEnds) {
  auto m = parse_ok(MvaBuilder()
                        .config(0x1FF000, 300)
                        .code(0x00010000, 0x2000)
                        .constant(0x1F0000, 5000)
                        .config(0x00020000, 16)    // same start as Code: after it
                        .constant(0xFFFFFFF0, 32)  // end wraps past 2^32
                        .build());
  // Regions are ordered by start address, and equal starts keep their order. The last Const ends
  // at 0xFFFFFFF0 + 32, which wraps to 0x10; its size is still 32, so an end may be lower than its
  // start.
  const std::vector<mva::FlashRegion> want = {
      {"FlashBoot", 0x10000, 0x20000, 0x10000}, {"Code", 0x20000, 0x22000, 0x2000},  {"Config", 0x20000, 0x20010, 16},
      {"Const", 0x1F0000, 0x1F1388, 5000},      {"Config", 0x1FF000, 0x1FF12C, 300}, {"Const", 0xFFFFFFF0, 0x10, 32},
  };
  EXPECT_EQ(m.flash_map, want);
  // The Const address the code expects comes from the first Const block.
  EXPECT_TRUE(m.code_meta->const_addr_ok);
}

TEST(MvaParse, CodeAddressesWrapModulo32Bits) {
  auto m = parse_ok(MvaBuilder().code(0xFFFF8000, 0x100).build());
  // 0xFFFF8000 + 0x10000 wraps to 0x8000. Sorting uses the wrapped start, so Code comes before the
  // FlashBoot that precedes it in the block.
  EXPECT_EQ(m.code_meta->code_flash_addr, 0x8000u);
  EXPECT_EQ(m.flash_map[0], (mva::FlashRegion{"Code", 0x8000, 0x8100, 0x100}));
  EXPECT_EQ(m.flash_map[1], (mva::FlashRegion{"FlashBoot", 0xFFFF8000, 0x8000, 0x10000}));
}

TEST(MvaReaders, LittleEndian) {
  // With five bytes, the read at offset 1 takes 02 03 04 FF and ends exactly at the end of the
  // data.
  const Bytes d = {0x01, 0x02, 0x03, 0x04, 0xFF};
  EXPECT_EQ(mva::u24le(d, 0), 0x030201u);
  EXPECT_EQ(mva::u32le(d, 0), 0x04030201u);
  EXPECT_EQ(mva::u32le(d, 1), 0xFF040302u);
}

}  // namespace
