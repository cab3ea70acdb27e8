// Shared between the sources of the cache writer; seams for its tests.
#pragma once

#include <stddef.h>

#include <string_view>

namespace korvane::bndcache {

// Packages under this prefix are never cached.
inline constexpr std::string_view kModulePrefix = "/modrack/";

// How many workers a batch of `packages` runs on a machine with `hardware`
// threads (0 when unknown): at most 8, at most one per package, at least 1.
size_t BatchWorkerCount(size_t packages, unsigned hardware);

}  // namespace korvane::bndcache
