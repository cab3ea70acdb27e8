#pragma once

#include <stdint.h>

#include <string>

namespace korvane::base {

// The value of `key`, or `default_value` when it is unset or empty.
std::string GetProperty(const std::string& key, const std::string& default_value);

// "1", "y", "yes", "on", "true" are true; "0", "n", "no", "off", "false" are
// false; anything else gives `default_value`.
bool GetBoolProperty(const std::string& key, bool default_value);

// A decimal (or 0x-prefixed) integer within [min, max], else `default_value`.
int64_t GetIntProperty(const std::string& key, int64_t default_value,
                       int64_t min = INT64_MIN, int64_t max = INT64_MAX);

}  // namespace korvane::base
