#pragma once
// The bootloader's wire layouts: every command frame the host sends and the
// fields of the replies it reads. Pure: no I/O. Multi-byte values are
// little-endian.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/events.hpp"

namespace proto {

// Every command frame is one 256-byte output report; unnamed bytes are 0x00.
inline constexpr std::size_t kFrameLen = 256;
using Frame = std::array<std::uint8_t, kFrameLen>;

// The command word, zero padded, fills bytes 0-7 of a frame.
inline constexpr std::size_t kWordLen = 8;
// Const and Config select frames: size and flash address.
inline constexpr std::size_t kSelectSizeAt = 8;
inline constexpr std::size_t kSelectAddrAt = 12;
// The finish frame carries "ok" over the low half of the body's code_size.
inline constexpr std::size_t kFinishOkAt = 8;

// "U": a set upload flag, and an accepted chunk.
inline constexpr std::uint8_t kAckByte = 0x55;
// BASIC reply: the flags for Code, Const, Config and FlashBoot at bytes 8-11.
inline constexpr std::size_t kFlagsAt = 8;
inline constexpr std::size_t kMinBasicReply = 12;
// Chunk acknowledgement: byte 8.
inline constexpr std::size_t kChunkAckAt = 8;

// The kind selects the command word that begins a frame and that the log shows.
enum class CmdKind : std::uint8_t { Basic = 0, Bootdat = 1, Codedata = 2, Constdat = 3, Cnfgdat = 4, Upinfo = 5 };

// "cxxx", "bootdat", "codedata", "constdat", "cnfgdat", "upinfo".
std::string_view command_word(CmdKind kind);

// 256 zero bytes with the command word (zero padded to 8 bytes) at the front.
Frame command_frame(CmdKind kind);

// A frame for a region select (Code, Const or Config); Code carries no size or address.
Frame select_frame(CmdKind kind, std::uint32_t size, std::uint32_t address);

// The BASIC frame: the body with "cxxx\0\0\0\0" over bytes 0-7.
Frame basic_frame(std::span<const std::uint8_t> body);

// The FlashBoot select frame: body bytes with "bootdat\0" over 0-7.
Frame build_bootdat_frame(std::span<const std::uint8_t> body);

// The closing "upinfo" frame: body bytes with "upinfo\0\0" over 0-7 and "ok" over 8-9.
Frame build_finish_cmd(std::span<const std::uint8_t> body);

// Decodes reply bytes 8..11 (the caller has checked the length).
Flags decode_flags(std::span<const std::uint8_t> reply);

}  // namespace proto
