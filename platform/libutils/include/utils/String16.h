/*
 * Holds UTF-16 text in a standard string and converts from UTF-8 on construction. String8 is only
 * declared here, so neither header has to include the other.
 */
#pragma once

#include <string>
#include <string_view>

namespace korvane {

class String8;

// An owned UTF-16 string.
class String16 {
 public:
  String16() = default;
  String16(const char16_t* s) : s_(s != nullptr ? s : u"") {}  // NOLINT
  // No null check here, unlike the constructor above; the length is explicit, so embedded zeros
  // are kept.
  String16(const char16_t* s, size_t len) : s_(s, len) {}
  explicit String16(std::u16string_view s) : s_(s) {}
  // From UTF-8; malformed bytes become U+FFFD.
  explicit String16(const char* utf8);
  explicit String16(std::string_view utf8);
  explicit String16(const String8& s);

  const char16_t* c_str() const { return s_.c_str(); }
  const char16_t* string() const { return s_.c_str(); }
  // Counts UTF-16 units, so a character above U+FFFF counts as two.
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::u16string_view view() const { return s_; }

  bool operator==(const String16& o) const { return s_ == o.s_; }
  bool operator<(const String16& o) const { return s_ < o.s_; }

 private:
  std::u16string s_;
};

}  // namespace korvane
