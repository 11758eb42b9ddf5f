/*
 * Builds firmware images with MvaBuilder, cuts a mini image from each and checks the result byte
 * by byte against the source. The mini image holds the source up to the end of the Code block
 * header, then the first flashboot_size bytes of Code, then a four-byte trailer. P, or p in the
 * code, is the length of that first part. Every test goes through build, which keeps the source
 * file beside the result so that offsets can be compared directly.
 */
#include "proto/mini_mva.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mva/crc.hpp"
#include "mva_builder.hpp"
#include "proto/hex.hpp"

namespace {

using tvtest::CodeHeader;
using tvtest::MvaBuilder;
using Bytes = std::vector<std::uint8_t>;

struct Built {
  Bytes file;
  mva::Mva m;
  tv::Result<proto::MiniMva> mini;
};

// A failed parse is reported but does not stop the test; an empty model is used instead. The mini
// image stays wrapped in its Result so that error cases can be inspected.
Built build(const MvaBuilder& b) {
  Bytes file = b.build();
  auto m = mva::parse(file);
  EXPECT_TRUE(m.ok());
  mva::Mva model = m.ok() ? *m : mva::Mva{};
  auto mini = proto::build_mini_mva(model, file);
  return {std::move(file), std::move(model), std::move(mini)};
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return mva::u32le(b, at);
}

// Version (9 bytes) + FlashBoot-HDR (5 + 20) before the Code block: P = 5 + 9 + 25 + 9 = 48.
MvaBuilder two_blocks_before_code(std::uint32_t flashboot_size) {
  // The two blocks after Code give the source five blocks, so a mini image that ends at Code must
  // lower the count to three.
  return MvaBuilder()
      .version(0x01020304)
      .flashboot_hdr(20)
      .code(0x3000, 0x2000, {.flashboot_size = flashboot_size})
      .constant(0x1F0000, 100)
      .config(0x1FF000, 10);
}

TEST(MiniMva, RoundTripsThroughTheParser) {
  auto b = build(two_blocks_before_code(0x400));
  ASSERT_TRUE(b.mini.ok()) << b.mini.error();
  const auto& mini = *b.mini;
  EXPECT_EQ(mini.hdr_len, 48u);
  EXPECT_EQ(mini.raw_len, 0x400u);
  EXPECT_EQ(mini.bytes.size(), 48u + 0x400 + 4);
  EXPECT_TRUE(mini.verified);

  auto again = mva::parse(mini.bytes);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->crc_ok);
  EXPECT_EQ(again->crc_stored, mini.crc);
  EXPECT_EQ(again->block_count, 3);
  ASSERT_EQ(again->blocks.size(), 3u);
  EXPECT_EQ(again->blocks[2].id, 2);
  // The Code length counts the trailer, 0x400 + 4, which is why the parser finds nothing after the
  // last block.
  EXPECT_EQ(again->blocks[2].len_in_file, 0x404u);
  EXPECT_EQ(again->blocks[2].flash_addr, 0x3000u);
  EXPECT_EQ(again->bytes_after_last_block, 0);
  // Trailer: CRC low byte first, then two zero bytes.
  const std::size_t n = mini.bytes.size();
  // The CRC covers all but the last four bytes, including the changed count, length and words, so
  // it has to be computed after those edits.
  EXPECT_EQ(mini.crc, mva::crc16_xmodem_bytewise(std::span(mini.bytes).first(n - 4)));
  EXPECT_EQ(mini.bytes[n - 4], mini.crc & 0xFF);
  EXPECT_EQ(mini.bytes[n - 3], mini.crc >> 8);
  EXPECT_EQ(mini.bytes[n - 2], 0);
  EXPECT_EQ(mini.bytes[n - 1], 0);
}

TEST(MiniMva, CopiesTheFileExceptCountLengthAndTheTwoPatchedWords) {
  auto b = build(two_blocks_before_code(0x400));
  ASSERT_TRUE(b.mini.ok());
  const Bytes& out = b.mini->bytes;
  const std::size_t p = 48;
  EXPECT_EQ(b.file[4], 5);
  EXPECT_EQ(out[4], 3);
  EXPECT_EQ(le32(out, p - 8), 0x404u);                     // Code length
  EXPECT_EQ(le32(out, p + 0xCC), le32(b.file, p + 0xBC));  // all_code_crc <- fast_code_crc word
  EXPECT_EQ(le32(out, p + 0xD0), le32(b.file, p + 0xA4));
  // The source words must differ, or the two checks above would pass even without patching.
  EXPECT_NE(le32(b.file, p + 0xCC), le32(b.file, p + 0xBC));
  EXPECT_NE(le32(b.file, p + 0xD0), le32(b.file, p + 0xA4));
  for (std::size_t i = 0; i < p + 0x400; ++i) {
    // With p = 48 the bytes allowed to differ are 4, 40 to 43 and 252 to 259.
    const bool changed = i == 4 || (i >= p - 8 && i < p - 4) || (i >= p + 0xCC && i < p + 0xD4);
    if (!changed) {
      ASSERT_EQ(out[i], b.file[i]) << "byte " << i;
    }
  }
}

TEST(MiniMva, PatchesOnlyWhereTheWordIsCopied) {
  const struct {
    std::uint32_t flashboot_size;
    // A word is patched only if all four of its bytes are copied: the first needs 0xCC + 4 = 0xD0
    // bytes, the second 0xD0 + 4 = 0xD4.
    bool first, second;
  } cases[] = {{0xCF, false, false}, {0xD0, true, false}, {0xD3, true, false}, {0xD4, true, true}};
  for (const auto& c : cases) {
    auto b = build(two_blocks_before_code(c.flashboot_size));
    ASSERT_TRUE(b.mini.ok());
    const Bytes& out = b.mini->bytes;
    const std::size_t p = 48;
    // Stops at the end of the first word or of the copied data. For 0xCF that is 48 + 207 = 255,
    // so three original bytes are compared and the trailer is left out.
    const std::size_t copied = std::min<std::size_t>(p + c.flashboot_size, p + 0xCC + 4);
    // Bytes of the all_code_crc word that were copied: patched or original.
    for (std::size_t i = p + 0xCC; i < copied; ++i)
      EXPECT_EQ(out[i], c.first ? b.file[i - 0xCC + 0xBC] : b.file[i]) << c.flashboot_size << " byte " << i;
    // At 0xD0 no byte of the second word is copied, so neither branch applies; at 0xD3 its first
    // byte must still be the original.
    if (c.second) {
      EXPECT_EQ(le32(out, p + 0xD0), le32(b.file, p + 0xA4));
    } else if (c.flashboot_size > 0xD0) {
      EXPECT_EQ(out[p + 0xD0], b.file[p + 0xD0]) << c.flashboot_size;
    }
  }
}

TEST(MiniMva, ZeroFlashBootSizeKeepsOnlyTheHeaderPart) {
  auto b = build(MvaBuilder().code(0x7000, 16, {.flashboot_size = 0}).constant(0, 4));
  ASSERT_TRUE(b.mini.ok());
  const Bytes& out = b.mini->bytes;
  // Code block first: P = 5 + 5 + 4 = 14.
  ASSERT_EQ(out.size(), 18u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(b.file.begin(), b.file.begin() + 4));
  EXPECT_EQ(out[4], 3);  // whatever the number of blocks before Code
  // No Code bytes are kept, so the length is the trailer alone. Here the length sits at offset 6
  // and the flash address at 10.
  EXPECT_EQ(le32(out, 6), 4u);
  EXPECT_EQ(le32(out, 10), 0x7000u);

  auto info = proto::summarize(*b.mini);
  EXPECT_EQ(info.total_len, 18u);
  EXPECT_EQ(info.raw_len, 0u);
  EXPECT_EQ(info.hdr_len, 14u);
  EXPECT_EQ(info.crc, b.mini->crc);
  // All 18 bytes fit within the 64-byte limit of the head, so head and tail overlap.
  EXPECT_EQ(info.head_hex, proto::hex(out));
  EXPECT_EQ(info.tail_hex, proto::hex(std::span(out).last(16)));
  EXPECT_TRUE(info.verified);
}

TEST(MiniMva, SummaryCutsHeadAndTail) {
  auto b = build(two_blocks_before_code(0x100));
  ASSERT_TRUE(b.mini.ok());
  auto info = proto::summarize(*b.mini);
  std::span<const std::uint8_t> out = b.mini->bytes;
  EXPECT_EQ(info.total_len, 48u + 0x100 + 4);
  EXPECT_EQ(info.head_hex, proto::hex(out.first(64)));
  EXPECT_EQ(info.tail_hex, proto::hex(out.last(16)));
  EXPECT_EQ(info.head_hex.substr(0, 14), "4d 56 b2 16 03");
}

TEST(MiniMva, Errors) {
  auto none = build(MvaBuilder().version(1).constant(0, 10));
  ASSERT_FALSE(none.mini.ok());
  EXPECT_EQ(none.mini.error(), "Missing code metadata for FlashBoot");

  // A Code payload of 255 bytes gives the same error as having no Code block.
  auto short_code = build(MvaBuilder().code_payload(0, 255));
  ASSERT_FALSE(short_code.mini.ok());
  EXPECT_EQ(short_code.mini.error(), "Missing code metadata for FlashBoot");

  // need = P + flashboot_size = 14 + 0x20000; the file is 14 + 0x10010 + 4 bytes.
  auto oob = build(MvaBuilder().code(0, 16, {.flashboot_size = 0x20000}));
  ASSERT_FALSE(oob.mini.ok());
  EXPECT_EQ(oob.mini.error(), "FlashBoot data out of bounds: need 131086 but MVA is 65570 bytes");

  // Exactly up to the end of the file is still inside.
  auto edge = build(MvaBuilder().code(0, 16, {.flashboot_size = 0x10010 + 4}));
  EXPECT_TRUE(edge.mini.ok());
}

}  // namespace
