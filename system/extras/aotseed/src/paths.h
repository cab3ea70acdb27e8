// Path text helpers shared by the walk, the naming and the copy workers.
#pragma once

#include <string>
#include <string_view>

namespace aotseed {

// Every log line of the program carries this target.
inline constexpr std::string_view kLogTarget = "aotseed";

// `base` joined with `name` by one '/' (none when `base` is empty or already
// ends with one).
std::string JoinPath(std::string_view base, std::string_view name);

// True when `name` has an extension (text after its last '.', that '.' not
// being the first character) and stores it with the stem before it.
bool SplitExtension(std::string_view name, std::string_view* stem, std::string_view* extension);

// A path as shown in log lines: bytes that are not UTF-8 appear as U+FFFD.
struct Shown {
  std::string_view path;
};
void korvane_format_value(std::string& out, const Shown& shown);

}  // namespace aotseed
