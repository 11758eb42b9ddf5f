#pragma once
// Byte-level text handling for outside strings (device strings, file names,
// server and error texts): repaired for the page's JSON, escaped for a terminal.
#include <string>
#include <string_view>

namespace tv {

// Overlongs, surrogates and values above U+10FFFF are not UTF-8.
bool valid_utf8(std::string_view bytes);

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The one escaping function for text written for a human on a terminal or in
// a log line. Valid UTF-8 is copied unchanged (Vietnamese stays readable),
// except control characters: C0 (U+0000..U+001F, NUL and LF included), DEL
// and the C1 code points U+0080..U+009F. Each byte of a control character, and
// each byte that is not part of valid UTF-8, is written as "\xNN" (two
// lower-case hex digits): LF as \x0a, ESC as \x1b, U+009B as \xc2\x9b, a stray
// 0x9B byte as \x9b. A backslash stays as it is. The result holds no raw
// control byte, so a device or file name can neither move the cursor, retitle
// the terminal, write the clipboard nor end a line.
std::string printable(std::string_view bytes);

}  // namespace tv
