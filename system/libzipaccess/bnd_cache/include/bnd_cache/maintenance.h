// Removing, counting and listing the files of the cache directory. These
// report failures as negative errno values; an absent cache directory counts
// as empty (0). A negative `cacheDir` means "use the directory path".
#pragma once

#include <dirent.h>

#include <utility>

#include "bnd_cache/bnd_cache.h"

namespace korvane::bndcache {

// A listing of the cache directory: an owned stream, or a status that is 0
// when the directory does not exist and a negative errno otherwise.
class CacheDirStream {
 public:
  explicit CacheDirStream(DIR* stream) : stream_(stream), status_(0) {}
  explicit CacheDirStream(int status) : stream_(nullptr), status_(status) {}
  ~CacheDirStream() {
    if (stream_ != nullptr) closedir(stream_);
  }
  CacheDirStream(CacheDirStream&& other) noexcept
      : stream_(std::exchange(other.stream_, nullptr)), status_(other.status_) {}
  CacheDirStream& operator=(CacheDirStream&& other) noexcept {
    if (this != &other) {
      if (stream_ != nullptr) closedir(stream_);
      stream_ = std::exchange(other.stream_, nullptr);
      status_ = other.status_;
    }
    return *this;
  }
  CacheDirStream(const CacheDirStream&) = delete;
  CacheDirStream& operator=(const CacheDirStream&) = delete;

  bool ok() const { return stream_ != nullptr; }
  DIR* get() const { return stream_; }
  // 0 (no directory) or a negative errno; meaningful only when !ok().
  int status() const { return status_; }

 private:
  DIR* stream_;
  int status_;
};

// 0 when the cache of the package is gone afterwards (also when there was
// none), else a negative errno.
BNDCACHE_EXPORT int RemoveCacheForBnd(const char* bndPath, korvane::base::borrowed_fd cacheDir);

// Removes every ".cache" and ".tmp" file; returns how many were removed.
BNDCACHE_EXPORT int RemoveAllCaches(korvane::base::borrowed_fd cacheDir);

// The number of ".cache" files.
BNDCACHE_EXPORT int GetCacheCount(korvane::base::borrowed_fd cacheDir);

BNDCACHE_EXPORT CacheDirStream OpenCacheDirStream(korvane::base::borrowed_fd cacheDir);

}  // namespace korvane::bndcache
