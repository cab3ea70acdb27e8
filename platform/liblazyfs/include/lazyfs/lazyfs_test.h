// Test control of the incremental file system stand-in. Never included by
// shipped code.
#pragma once

#include <string>

namespace korvane::lazyfs::testing {

// Adds a mount root (a path prefix, normally ending in '/').
void AddRoot(const std::string& prefix);
// Fixes LazyFs_IsFullyLoaded for the file at `path` (by inode) to `answer`.
void SetFullyLoaded(const std::string& path, int answer);
// Fixes LazyFsFileMap::Verify for maps of the file at `path` to `ok`.
void SetVerify(const std::string& path, bool ok);
// Forgets every root and answer set by a test; the default root stays.
void Reset();

}  // namespace korvane::lazyfs::testing
