#pragma once
// Byte layout of an MVA file. Offsets are from the start of the file, of a
// block, or of the Code+FlashBoot payload, as each group says.
#include <cstddef>
#include <cstdint>

namespace mva {

// File header: "MV", chip type and variant, block count, then the blocks.
inline constexpr std::uint8_t kMagic0 = 0x4D;  // 'M'
inline constexpr std::uint8_t kMagic1 = 0x56;  // 'V'
inline constexpr std::size_t kChipTypeAt = 2;
inline constexpr std::size_t kChipVariantAt = 3;
inline constexpr std::size_t kBlockCountAt = 4;
inline constexpr std::size_t kFirstBlockAt = 5;
inline constexpr std::uint8_t kMaxBlocks = 16;
// Files of this length or less cannot hold a header and a trailer.
inline constexpr std::size_t kMaxRejectedLen = 8;
// Trailer: CRC-16 at len - 4, then two bytes the reader ignores.
inline constexpr std::size_t kTrailerLen = 4;

// Block: kind, data length L, then L bytes of data.
inline constexpr std::size_t kBlockIdAt = 0;
inline constexpr std::size_t kBlockLenAt = 1;
inline constexpr std::size_t kBlockHeaderLen = 5;
// Kinds with a flash address carry it in the first four data bytes.
inline constexpr std::size_t kFlashAddrLen = 4;

// Block kinds.
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kCode = 2;
inline constexpr std::uint8_t kFlashBootHdr = 3;
inline constexpr std::uint8_t kConst = 4;
inline constexpr std::uint8_t kConfig = 5;

// Size of the FlashBoot area at the start of the Code+FlashBoot payload; the
// second code header starts there.
inline constexpr std::uint32_t kFlashBootArea = 0x10000;
inline constexpr std::uint32_t kHeaderMagic = 0xB0BEBDC9;
// Code metadata is decoded from payloads of at least this length.
inline constexpr std::uint64_t kCodeMetaMinPayload = 0x100;

// First code header, from the start of the payload.
inline constexpr std::size_t kHdrA4At = 0xA4;  // copied by the mini-MVA builder
inline constexpr std::size_t kHdrConstAddrAt = 0xB0;
inline constexpr std::size_t kHdrFastCodeCrcAt = 0xBC;
inline constexpr std::size_t kHdrMagicAt = 0xC0;
inline constexpr std::size_t kHdrAllCodeCrcAt = 0xCC;
inline constexpr std::size_t kHdrD0At = 0xD0;  // overwritten by the mini-MVA builder
inline constexpr std::size_t kHdrConfigAddrAt = 0xD8;
inline constexpr std::size_t kHdrFlashbootSizeAt = 0xE0;
inline constexpr std::size_t kHdrFlashbootSumAt = 0xE3;
inline constexpr std::size_t kHdrEncryptFlagAt = 0xFF;

// Second code header, from the start of the payload.
inline constexpr std::size_t kHdr2B8At = kFlashBootArea + 0xB8;
inline constexpr std::size_t kHdr2MagicAt = kFlashBootArea + 0xC0;
inline constexpr std::size_t kHdr2CcAt = kFlashBootArea + 0xCC;
inline constexpr std::size_t kHdr2DualBankAt = kFlashBootArea + 0xD4;

inline constexpr std::uint8_t kEncryptedFlag = 0x55;
// A flashboot_size of all ones: the field was never written.
inline constexpr std::uint32_t kFlashbootSizeUnset = 0xFFFFFF;

}  // namespace mva
