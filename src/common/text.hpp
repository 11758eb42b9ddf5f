#pragma once
// Byte-level text repair for names and contents that reach the page as JSON text.
#include <string>
#include <string_view>

namespace tv {

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tv
