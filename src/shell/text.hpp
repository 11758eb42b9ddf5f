#pragma once
// Byte-level text helpers shared by the asset server and the file-system plugin.
#include <string>
#include <string_view>

namespace shell {

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes %XY escapes into bytes (a '%' not followed by two hex digits stays as
// it is), then repairs the result with utf8_lossy.
std::string percent_decode(std::string_view text);

}  // namespace shell
