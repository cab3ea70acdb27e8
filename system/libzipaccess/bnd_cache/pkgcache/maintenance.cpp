#include "bnd_cache/maintenance.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "korvane-base/macros.h"

namespace korvane::bndcache {
namespace {

using korvane::base::borrowed_fd;

constexpr std::string_view kCacheSuffix = ".cache";
constexpr std::string_view kTempSuffix = ".tmp";  // a write in progress or left by a crash

// Every entry type but a directory counts as a file, an undetermined one too.
bool IsFileEntry(const struct dirent* entry) { return entry->d_type != DT_DIR; }

template <typename Fn>
int ForEachFile(borrowed_fd cacheDir, Fn&& fn) {
  CacheDirStream stream = OpenCacheDirStream(cacheDir);
  if (!stream.ok()) return stream.status();
  int count = 0;
  while (true) {
    // A null entry is either the end or a failed read; only errno tells.
    errno = 0;
    const struct dirent* entry = readdir(stream.get());
    if (entry == nullptr) return errno == 0 ? count : -errno;
    if (!IsFileEntry(entry)) continue;
    if (fn(dirfd(stream.get()), std::string_view(entry->d_name))) ++count;
  }
}

}  // namespace

int RemoveCacheForBnd(const char* bndPath, borrowed_fd cacheDir) {
  if (bndPath == nullptr || bndPath[0] == '\0') return -EINVAL;
  int rc;
  if (cacheDir.get() >= 0) {
    rc = unlinkat(cacheDir.get(), BndCache::CacheNameForBndPath(bndPath).c_str(), 0);
  } else {
    rc = unlink(BndCache::CachePathForBndPath(bndPath).c_str());
  }
  if (rc != 0 && errno != ENOENT) return -errno;
  return 0;
}

CacheDirStream OpenCacheDirStream(borrowed_fd cacheDir) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd;
  if (cacheDir.get() >= 0) {
    // The library's directory descriptor is path-only and cannot be listed.
    fd = TEMP_FAILURE_RETRY(openat(cacheDir.get(), ".", kFlags));
  } else {
    const std::string path = BndCache::GetCacheDirectoryPath();
    fd = TEMP_FAILURE_RETRY(open(path.c_str(), kFlags));
  }
  if (fd < 0) return CacheDirStream(errno == ENOENT ? 0 : -errno);
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    return CacheDirStream(-error);
  }
  return CacheDirStream(stream);
}

int RemoveAllCaches(borrowed_fd cacheDir) {
  return ForEachFile(cacheDir, [](int dir, std::string_view name) {
    if (!name.ends_with(kCacheSuffix) && !name.ends_with(kTempSuffix)) return false;
    return unlinkat(dir, std::string(name).c_str(), 0) == 0;
  });
}

int GetCacheCount(borrowed_fd cacheDir) {
  return ForEachFile(cacheDir,
                     [](int, std::string_view name) { return name.ends_with(kCacheSuffix); });
}

}  // namespace korvane::bndcache
