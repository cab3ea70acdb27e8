// Test control of the incremental file system stand-in. Never included by
// shipped code.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvane::lazyfs::testing {

// Adds a mount root (a path prefix, normally ending in '/').
void AddRoot(const std::string& prefix);
// Fixes LazyFs_IsFullyLoaded for the file at `path` (by inode) to `answer`.
void SetFullyLoaded(const std::string& path, int answer);
// Fixes LazyFsFileMap::Verify for maps of the file at `path` to `ok`.
void SetVerify(const std::string& path, bool ok);
// Makes LazyFsFileMap::Verify fail, for maps of the file at `path`, on every
// range that overlaps bytes [offset, offset + length) of the file: blocks
// that have not arrived while their neighbours have.
void AddMissingRange(const std::string& path, off64_t offset, off64_t length);
// Forgets every root and answer set by a test; the default root stays.
void Reset();

}  // namespace korvane::lazyfs::testing
