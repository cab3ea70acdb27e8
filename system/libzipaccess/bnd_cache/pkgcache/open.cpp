// Finding the cache of a package: by the caller's path when it is canonical,
// else (or when that finds nothing) by the path the kernel reports for the
// open package file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache/target_crc.h"
#include "korvane-base/file.h"
#include "korvane-base/macros.h"
#include "korvane-format/format.h"
#include "open_internal.h"

namespace korvane::bndcache {
namespace {

using korvane::base::borrowed_fd;
using korvane::base::unique_fd;

constexpr std::string_view kModulePrefix = "/modrack/";  // never cached
// The kernel appends this to the /proc/self/fd link of a file that has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool IsModulePath(std::string_view path) { return path.starts_with(kModulePrefix); }

}  // namespace

// Purely textual: symbolic links are not resolved. "/" fails on its trailing slash and "/a//b" on
// its empty component.
bool IsNormalizedAbsoluteBndPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  if (path.starts_with("/proc/") || path.starts_with("/dev/")) return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// One try with a candidate package path; `bndFd`, when 0 or more, is the
// package file itself.
OpenResult BndCache::TryOpen(const std::string& path, int bndFd, borrowed_fd cacheDir) {
  // Checked again here because the kernel's name may lie under the module prefix even when the
  // caller's path did not.
  if (IsModulePath(path)) return OpenResult::Error(EOPNOTSUPP);
  const std::string name = CacheNameForBndPath(path);
  OpenResult result = OpenFromCachePath(name.c_str(), cacheDir);
  // An ENOENT from here is what lets OpenInternal go on to its second try; other errors end the
  // search.
  if (!result.ok()) return result;
  struct stat st;
  // With a descriptor, the file the caller holds is checked, not whatever the path names by now.
  const int rc = bndFd >= 0 ? TEMP_FAILURE_RETRY(fstat(bndFd, &st)) : stat(path.c_str(), &st);
  if (rc != 0 || st.st_nlink == 0) return OpenResult::Error(EINVAL);
  if (result->File()->target_hash != GenerateTargetCrc(st)) return OpenResult::Error(EINVAL);
  // Set only once the hash has matched; UpToDate later runs stat on this path.
  result->bnd_path_ = path;
  return result;
}

OpenResult BndCache::Open(const char* bndPath, borrowed_fd cacheDir) {
  if (bndPath == nullptr || bndPath[0] == '\0') return OpenResult::Error(EINVAL);
  return OpenInternal(bndPath, -1, cacheDir);
}

OpenResult BndCache::Open(borrowed_fd bndFd, const char* bndPath, borrowed_fd cacheDir) {
  if (bndFd.get() < 0) return OpenResult::Error(EINVAL);
  return OpenInternal(bndPath, bndFd, cacheDir);
}

OpenResult BndCache::OpenInternal(const char* bndPath, borrowed_fd bndFd, borrowed_fd cacheDir) {
  if (IsDisabled()) return OpenResult::Error(EOPNOTSUPP);
  const std::string path = bndPath != nullptr ? bndPath : "";
  if (IsModulePath(path)) return OpenResult::Error(EOPNOTSUPP);
  if (path.empty() && bndFd.get() < 0) return OpenResult::Error(EINVAL);
  // A negative directory would make OpenCacheFileReadOnly resolve the bare cache name against the
  // working directory.
  if (cacheDir.get() < 0) return OpenResult::Error(ENOENT);

  if (IsNormalizedAbsoluteBndPath(path)) {
    OpenResult result = TryOpen(path, bndFd.get(), cacheDir);
    // A cache that exists but is stale or malformed is a final answer; only a missing one is worth
    // looking up under another name.
    if (result.ok() || result.error() != ENOENT) return result;
  }

  // Second try: the name the kernel has for the package file.
  unique_fd opened;
  int fd = bndFd.get();
  if (fd < 0) {
    // O_PATH is enough, since the descriptor only serves to read the link and to call fstat; the
    // contents are not read.
    opened.reset(TEMP_FAILURE_RETRY(open(path.c_str(), O_PATH | O_CLOEXEC)));
    if (!opened.ok()) return OpenResult::Error(ENOENT);
    fd = opened.get();
  }
  std::string target;
  if (!korvane::base::Readlink(korvane::fmt::format("/proc/self/fd/{}", fd), &target)) {
    return OpenResult::Error(ENOENT);
  }
  if (target.ends_with(kDeletedSuffix)) return OpenResult::Error(ENOENT);
  // Pipes and sockets have link targets such as "pipe:[123]", which fail here for want of a
  // leading slash.
  if (!IsNormalizedAbsoluteBndPath(target)) return OpenResult::Error(ENOENT);
  if (target == path) return OpenResult::Error(ENOENT);  // already tried
  // Passing fd ties the hash check to the same file whose name was just read; `opened` keeps it
  // open until the return.
  return TryOpen(target, fd, cacheDir);
}

}  // namespace korvane::bndcache
