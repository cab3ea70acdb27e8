/*
 * Holds a byte string meant to be UTF-8, with conversion from UTF-16 defined out of line.
 * Construction from bytes and appending copy what they are given without checking that it is well
 * formed.
 */
#pragma once

#include <string>
#include <string_view>

namespace korvane {

class String16;

// An owned UTF-8 string.
class String8 {
 public:
  String8() = default;
  String8(const char* s) : s_(s != nullptr ? s : "") {}  // NOLINT: implicit like the platform type
  String8(const char* s, size_t len) : s_(s, len) {}
  explicit String8(std::string_view s) : s_(s) {}
  explicit String8(const String16& s);

  const char* c_str() const { return s_.c_str(); }
  const char* string() const { return s_.c_str(); }
  size_t size() const { return s_.size(); }
  // The same byte count as size(), not a number of characters.
  size_t length() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view view() const { return s_; }

  String8& append(std::string_view more) {
    s_.append(more);
    return *this;
  }
  String8& operator+=(std::string_view more) { return append(more); }

  bool operator==(const String8& o) const { return s_ == o.s_; }
  bool operator<(const String8& o) const { return s_ < o.s_; }
  // The pointer belongs to this object and is valid only until the string is changed or destroyed.
  operator const char*() const { return s_.c_str(); }  // NOLINT: mirrors the platform type

 private:
  std::string s_;
};

}  // namespace korvane
