// UTF-8 <-> UTF-16 conversion shared by String8, String16 and the binder
// stand-in.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace korvane::unicode {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(std::string_view s);

// Converts well-formed UTF-8 to UTF-16. False (and `out` untouched) on
// malformed input.
bool Utf8ToUtf16(std::string_view in, std::u16string* out);

// Converts UTF-16 to UTF-8. Unpaired surrogates become U+FFFD when
// `replace_invalid`, else the conversion fails.
bool Utf16ToUtf8(std::u16string_view in, std::string* out, bool replace_invalid = true);

// `s` with each byte that does not start a well-formed sequence replaced by
// U+FFFD, for showing names that need not be UTF-8 (file names, for one).
std::string Utf8Lossy(std::string_view s);

}  // namespace korvane::unicode
