#pragma once
// Text helpers of the asset server.
#include <string>
#include <string_view>

namespace shell {

// Decodes %XY escapes into bytes (a '%' not followed by two hex digits stays as
// it is), then repairs the result with tv::utf8_lossy.
std::string percent_decode(std::string_view text);

}  // namespace shell
