/*
 * Checks how a parsed MVA becomes the 56-byte BASIC body and how the finish and bootdat frames
 * reuse that body. Files come from MvaBuilder, pass through mva::parse and build_basic_body, and
 * the bytes and warnings are compared with fixed values. Bytes 0 to 7 of the body stay zero,
 * because the frames put their command word there; numbers after that are little-endian.
 */
#include "proto/basic.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mva_builder.hpp"

namespace {

using tvtest::MvaBuilder;
using Bytes = std::vector<std::uint8_t>;

// A failed parse fails the test and yields an empty model, so callers still get a body to compare.
mva::Mva parsed(const Bytes& f) {
  auto r = mva::parse(f);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : mva::Mva{};
}

proto::BasicBody body_of(const MvaBuilder& b) {
  return proto::build_basic_body(parsed(b.build()));
}

TEST(BasicBody, FullFileByteForByte) {
  auto b = body_of(MvaBuilder()
                       .version(3)
                       .code(0, 0x12345,
                             {.flashboot_size = 0x1A40,
                              .fast_code_crc = 0x99123456,
                              .encrypt_flag = 0x55,
                              .hdr2_b8 = 0xA1B2C3D4,
                              .hdr2_cc = 0x0C0D0E0F})
                       .constant(0x1F0000, 5000)
                       .constant(0x2F0000, 7)  // ignored: only the first Const counts
                       .config(0x1FF000, 300));
  // The last four bytes end in presence marks: the block id of Code, Const and Config for a block
  // that counts, else 0.
  const Bytes want = {
      0,    0,    0,    0,    0, 0, 0, 0,  //
      0x45, 0x23, 0x01, 0x00,              // code_size 0x12345
      0x88, 0x13, 0x00, 0x00,              // const_size 5000
      0x00, 0x00, 0x1F, 0x00,              // const_addr
      0x55, 0,    0,    0,                 // encrypted
      0xD4, 0xC3, 0xB2, 0xA1,              // hdr2_b8
      0x6E, 0,    0,    0,                 //
      0x40, 0x1A, 0x00, 0x00,              // flashboot_size
      0x56, 0x34, 0x12, 0x00,              // fast_code_crc, 24 bits
      0x2C, 0x01, 0x00, 0x00,              // config_size 300
      0x00, 0xF0, 0x1F, 0x00,              // config_addr
      0x0F, 0x0E, 0x0D, 0x0C,              // hdr2_cc
      2,    4,    5,    0,
  };
  EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.end()), want);
  EXPECT_EQ(b.code_size, 0x12345u);
  EXPECT_EQ(b.const_size, 5000u);
  EXPECT_EQ(b.const_addr, 0x1F0000u);
  EXPECT_EQ(b.config_size, 300u);
  EXPECT_EQ(b.config_addr, 0x1FF000u);
  EXPECT_TRUE(b.has_code && b.has_const && b.has_config);
  EXPECT_TRUE(b.warnings.empty());
}

TEST(BasicBody, WithoutCodeBlock) {
  auto b = body_of(MvaBuilder().version(1).config(0x1FF000, 16));
  EXPECT_FALSE(b.has_code);
  EXPECT_FALSE(b.has_const);
  EXPECT_TRUE(b.has_config);
  // Without a Code block the fields taken from it read 0: code_size at 8, then hdr2_b8,
  // flashboot_size, fast_code_crc, hdr2_cc and the mark at 52. Byte 53 is 0 for the absent Const.
  // Byte 20 still says 0xFF for not encrypted, and 28 keeps its fixed 0x6E.
  for (int i : {8, 9, 10, 11, 24, 32, 36, 48, 52, 53}) EXPECT_EQ(b.bytes[i], 0) << i;
  EXPECT_EQ(b.bytes[20], 0xFF);
  EXPECT_EQ(b.bytes[28], 0x6E);
  EXPECT_EQ(b.bytes[54], 5);
  EXPECT_EQ(b.warnings, std::vector<std::string>{"không đọc được metadata trong payload Code"});
}

TEST(BasicBody, CodeSizeAndMetadataFlagAtTheirEdges) {
  const struct {
    std::uint64_t payload;
    std::uint32_t code_size;
    std::uint8_t byte52;
    bool meta_warning;
  } cases[] = {
      {2, 0, 0, true},        {255, 0, 0, true},      {256, 0, 2, false},  // metadata begins at 0x100, not 0x10000
      {0x10000, 0, 2, false}, {0x10001, 1, 2, false},
  };
  for (const auto& c : cases) {
    // has_code needs only a Code block, while byte 52 needs readable metadata, which takes 256
    // payload bytes. code_size is what lies past 0x10000, so 0x10001 gives 1.
    auto b = body_of(MvaBuilder().code_payload(0x1000, c.payload, {.hdr2_magic = false}));
    EXPECT_TRUE(b.has_code);
    EXPECT_EQ(b.code_size, c.code_size) << c.payload;
    EXPECT_EQ(b.bytes[8], c.code_size) << c.payload;
    EXPECT_EQ(b.bytes[52], c.byte52) << c.payload;
    EXPECT_EQ(b.bytes[20], 0xFF) << c.payload;
    // The missing second magic raises a warning for the longer payloads too, so front() has an
    // element to return.
    ASSERT_FALSE(b.warnings.empty());
    EXPECT_EQ(b.warnings.front() == "không đọc được metadata trong payload Code", c.meta_warning) << c.payload;
  }
}

TEST(BasicBody, WarningsInOrder) {
  const struct {
    tvtest::CodeHeader hdr;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{.hdr_magic = false, .hdr2_magic = false},
       {"khối metadata không có magic C9BDBEB0", "khối metadata thứ hai không có magic"}},
      {{.flashboot_size = 0xFFFFFF, .hdr_magic = false, .hdr2_magic = false},
       {"khối metadata không có magic C9BDBEB0", "flashboot_size = 0xFFFFFF không hợp lệ",
        "khối metadata thứ hai không có magic"}},
      {{.flashboot_size = 0xFFFFFE}, {}},
  };
  // Warnings come in a fixed order: first magic, flashboot_size, second magic. Size 0xFFFFFF
  // raises one, and 0xFFFFFE, one below, does not.
  for (const auto& c : cases) EXPECT_EQ(body_of(MvaBuilder().code(0, 0x100, c.hdr)).warnings, c.want);
}

TEST(Frames, FinishCarriesOkOverTheLowHalfOfCodeSize) {
  auto b = body_of(MvaBuilder().code(0, 0x12345).constant(0x1F0000, 9));
  auto f = proto::build_finish_cmd(b.bytes);
  EXPECT_EQ(0, std::memcmp(f.data(), "upinfo\0\0", 8));
  // code_size 0x12345 is stored as 45 23 01 00. The letters "ok" replace 45 23 and leave 01 00, so
  // this frame no longer carries the full size.
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 12), (Bytes{0x6F, 0x6B, 0x01, 0x00}));
  EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 56), Bytes(b.bytes.begin() + 12, b.bytes.end()));
  EXPECT_EQ(Bytes(f.begin() + 56, f.end()), Bytes(200, 0));
}

TEST(Frames, BootdatCarriesTheWholeBodyAfterItsWord) {
  auto b = body_of(MvaBuilder().code(0, 0x12345).config(0x1FF000, 9));
  auto f = proto::build_bootdat_frame(b.bytes);
  EXPECT_EQ(0, std::memcmp(f.data(), "bootdat\0", 8));
  // Here bytes 8 to 11 keep the full code_size, unlike in the finish frame.
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 56), Bytes(b.bytes.begin() + 8, b.bytes.end()));
  EXPECT_EQ(Bytes(f.begin() + 56, f.end()), Bytes(200, 0));
}

}  // namespace
