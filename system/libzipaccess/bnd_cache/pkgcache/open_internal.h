#pragma once

#include <string_view>

namespace korvane::bndcache {

// Canonical form of a package path: absolute, no trailing '/', not under
// "/proc/" or "/dev/", and no empty, "." or ".." component.
bool IsNormalizedAbsoluteBndPath(std::string_view path);

}  // namespace korvane::bndcache
