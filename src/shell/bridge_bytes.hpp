#pragma once
// The bytes the page hands over travel as base64 text. Qt gives that text to
// the bridge as UTF-16; it is decoded straight into the bytes the command
// takes, with no Latin-1 copy and no intermediate buffer on the way.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace shell {

// Standard base64 with its '=' padding, as the bridge bootstrap writes it:
// the length a multiple of 4, no white space, no other characters, padding
// only at the end and with zero bits under it. Anything else is refused.
std::optional<std::vector<std::uint8_t>> decode_base64(std::u16string_view text);

}  // namespace shell
