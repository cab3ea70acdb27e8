// Objects that travel between the cache writer and its chunk handlers in a
// ChunkOperationContext.
#pragma once

#include <memory>

#include "bnd_cache/chunk_handler.h"
#include "zipaccess/zip_archive.h"

namespace korvane::bndcache {

// The package's archive, opened by the zip index handler and left in the
// context for the handlers after it; the driver drops it after the last one.
struct BNDCACHE_EXPORT ZipArchiveCloser {
  void operator()(ZipArchive* archive) const { CloseArchive(archive); }
};
using ZipArchivePtr = std::unique_ptr<ZipArchive, ZipArchiveCloser>;

}  // namespace korvane::bndcache

extern template struct korvane::bndcache::ChunkOperationContext::TypeTag<
    korvane::bndcache::ZipArchivePtr>;
