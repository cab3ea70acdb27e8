/*
 * Implements the converting constructors between the two string classes on top of the unicode
 * helpers. Neither direction reports an error: what cannot be converted becomes U+FFFD.
 */
#include "utils/String16.h"
#include "utils/String8.h"
#include "utils/Unicode.h"

namespace korvane {
namespace {

std::u16string FromUtf8Lenient(std::string_view in) {
  std::u16string out;
  if (unicode::Utf8ToUtf16(in, &out)) return out;
  // Malformed: convert byte by byte, replacing what does not decode.
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    size_t j = i + 1;
    std::u16string piece;
    // Longest well-formed prefix of up to four bytes.
    size_t best = 0;
    // All lengths are tried, because a failure does not rule out a longer match: for "a" followed
    // by a two-byte character, length 2 cuts the character and fails, but length 3 converts.
    for (size_t len = 1; len <= 4 && i + len <= in.size(); ++len) {
      std::u16string tmp;
      if (unicode::Utf8ToUtf16(in.substr(i, len), &tmp)) {
        best = len;
        piece = tmp;
      }
    }
    if (best > 0) {
      out += piece;
      j = i + best;
    } else {
      out.push_back(u'\uFFFD');
    }
    i = j;
  }
  return out;
}

}  // namespace

String8::String8(const String16& s) { unicode::Utf16ToUtf8(s.view(), &s_, true); }

// A null pointer gives an empty string.
String16::String16(const char* utf8) : s_(FromUtf8Lenient(utf8 != nullptr ? utf8 : "")) {}
String16::String16(std::string_view utf8) : s_(FromUtf8Lenient(utf8)) {}
String16::String16(const String8& s) : s_(FromUtf8Lenient(s.view())) {}

}  // namespace korvane
