/*
 * Reads system properties as strings, booleans or ranged integers. The typed getters go through
 * GetProperty with an empty default, so an unset property and an unparsable one both end in the
 * caller's default.
 */
#include "korvane-base/properties.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/system_properties.h>

namespace korvane::base {

std::string GetProperty(const std::string& key, const std::string& default_value) {
  char value[PROP_VALUE_MAX];
  int len = __system_property_get(key.c_str(), value);
  return len > 0 ? std::string(value, static_cast<size_t>(len)) : default_value;
}

bool GetBoolProperty(const std::string& key, bool default_value) {
  std::string v = GetProperty(key, "");
  if (v == "1" || v == "y" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return default_value;
}

int64_t GetIntProperty(const std::string& key, int64_t default_value, int64_t min, int64_t max) {
  std::string v = GetProperty(key, "");
  if (v.empty()) return default_value;
  // Overflow in strtoll shows up only in errno, which a successful call leaves alone, so an old
  // value must be cleared first.
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(v.c_str(), &end, 0);
  if (errno != 0 || end == v.c_str() || *end != '\0' || parsed < min || parsed > max) {
    return default_value;
  }
  return parsed;
}

}  // namespace korvane::base
