/*
 * Converts between UTF-8 and UTF-16 and checks or repairs UTF-8. The functions that read UTF-8
 * share one strict decoder, so they agree on what is malformed. The converters build their result
 * in a local string and move it out at the end, which leaves the caller's string unchanged on
 * failure.
 */
#include "utils/Unicode.h"

#include <stdint.h>

namespace korvane::unicode {
namespace {

// Decodes one code point at s[i]; advances i. -1 on malformed input.
int32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  int32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  // The remaining size includes the lead byte, so it must exceed the number of continuation bytes:
  // a lone C3 has 1 left and needs 2.
  if (s.size() - i <= static_cast<size_t>(extra)) return -1;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs each length, indexed by continuation bytes. C0 AF decodes
  // to 0x2F, below 0x80, and is refused as overlong.
  static constexpr int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  // The index moves only on success, so after a failure the caller still stands at the offending
  // byte.
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (DecodeUtf8(s, i) < 0) return false;
  }
  return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  std::u16string result;
  result.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    int32_t cp = DecodeUtf8(in, i);
    if (cp < 0) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // For U+1F600 the remainder is 0xF600: its upper bits give 0xD83D and its lower ten bits
      // 0xDE00.
      result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(cp));
    }
  }
  *out = std::move(result);
  return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out, bool replace_invalid) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    // A high surrogate at the very end has no partner to read and falls through to the unpaired
    // case.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!replace_invalid) return false;
      c = 0xFFFD;
    }
    AppendUtf8(&result, c);
  }
  *out = std::move(result);
  return true;
}

std::string Utf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    if (DecodeUtf8(s, i) >= 0) {
      out.append(s.substr(start, i - start));
    } else {
      AppendUtf8(&out, 0xFFFD);
      // Only one byte is skipped, so decoding resumes at the next one: ED A0 80 yields three
      // replacement characters, not one.
      i = start + 1;
    }
  }
  return out;
}

}  // namespace korvane::unicode
