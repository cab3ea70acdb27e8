// Where caches live and whether caching is on: process-wide state shared by
// every reader and the writer in this process.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bnd_cache/bnd_cache.h"
#include "fnv.h"
#include "korvane-base/file.h"
#include "korvane-base/logging.h"
#include "korvane-base/macros.h"
#include "korvane-base/properties.h"
#include "korvane-format/format.h"

namespace korvane::bndcache {
namespace {

using korvane::base::borrowed_fd;

constexpr char kDefaultCacheDir[] = "/data/resource-cache/bndcache/";
constexpr size_t kMaxUnhashedPathLength = 245;
constexpr size_t kHashedHeadLength = 113;
constexpr size_t kHashedTailLength = 114;

// Directory descriptor states besides an open descriptor.
constexpr int kDirNotOpen = -1;  // try again on the next request
constexpr int kDirFailed = -2;   // only a request with `create` tries again

// Trivially destructible, so they live until the very end of the process.
constinit std::atomic<uint8_t> g_enabled{1};
constinit std::atomic<int32_t> g_dir_fd{kDirNotOpen};
// (property area serial << 1) | last answer. All ones matches no serial.
constinit std::atomic<uint64_t> g_disable_cache{~uint64_t{0}};

struct LockedState {
  std::mutex mu;
  std::string override_dir;  // empty, or ending in '/'
  // Descriptors that were handed out and then replaced. Callers (the
  // writer's workers among them) may still be using them, so they are never
  // closed: closing would let the number be reused and make their
  // openat/unlinkat act on an unrelated directory.
  std::vector<int> retired;
};

LockedState& State() {
  static LockedState* state = new LockedState();  // never freed
  return *state;
}

std::string DirectoryPathLocked(const LockedState& s) {
  return s.override_dir.empty() ? std::string(kDefaultCacheDir) : s.override_dir;
}

void RetireLocked(LockedState& s, int fd) {
  struct stat st;
  // A descriptor that no longer answers fstat is not ours any more: forget
  // it without closing whatever now carries its number.
  if (TEMP_FAILURE_RETRY(fstat(fd, &st)) != 0) return;
  s.retired.push_back(fd);
}

// Prefers a retired descriptor of the same, still linked directory over a
// fresh one, so that switching back and forth between directories keeps one
// descriptor per directory. Compared as they are now: a removed directory's
// inode number may already belong to its successor.
int ReuseRetiredLocked(LockedState& s, int fresh) {
  struct stat want;
  if (TEMP_FAILURE_RETRY(fstat(fresh, &want)) != 0) return fresh;
  for (auto it = s.retired.begin(); it != s.retired.end(); ++it) {
    struct stat st;
    if (TEMP_FAILURE_RETRY(fstat(*it, &st)) == 0 && st.st_nlink != 0 &&
        st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      const int fd = *it;
      s.retired.erase(it);
      close(fresh);
      return fd;
    }
  }
  return fresh;
}

int Visible(int fd) { return fd >= 0 ? fd : -1; }

}  // namespace

std::string BndCache::CacheNameForBndPath(std::string_view bndPath) {
  if (bndPath.empty()) return {};
  std::string path(bndPath);
  if (path[0] != '/') {
    std::string resolved;
    if (korvane::base::Realpath(path, &resolved)) {
      path = std::move(resolved);
    } else if (korvane::base::Realpath(".", &resolved)) {
      path = resolved + "/" + path;
    }
  }
  std::string name;
  if (path.size() <= kMaxUnhashedPathLength) {
    name = std::move(path);
  } else {
    // Keeps both ends readable and the name within NAME_MAX.
    name = korvane::fmt::format("{}@{:016x}@{}", std::string_view(path).substr(0, kHashedHeadLength),
                                Fnv1a64(path),
                                std::string_view(path).substr(path.size() - kHashedTailLength));
  }
  for (char& c : name) {
    if (c == '/') c = '@';
  }
  name += ".cache";
  return name;
}

std::string BndCache::CachePathForBndPath(const char* bndPath) {
  std::string path = GetCacheDirectoryPath();
  if (bndPath != nullptr && bndPath[0] != '\0') path += CacheNameForBndPath(bndPath);
  return path;
}

std::string BndCache::GetCacheDirectoryPath() {
  LockedState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return DirectoryPathLocked(s);
}

std::string BndCache::SetCacheDirectoryOverride(std::string_view dir) {
  LockedState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  int old = g_dir_fd.exchange(kDirNotOpen);
  if (old >= 0) RetireLocked(s, old);
  std::string previous = std::move(s.override_dir);
  s.override_dir.assign(dir);
  if (!s.override_dir.empty() && s.override_dir.back() != '/') s.override_dir += '/';
  g_enabled.store(1);
  return previous;
}

borrowed_fd BndCache::GetCacheDirectoryFd(bool create) {
  if (!create) {
    if (IsDisabled()) return -1;
    int fd = g_dir_fd.load(std::memory_order_acquire);
    if (fd != kDirNotOpen) return Visible(fd);
  }
  LockedState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  int fd = g_dir_fd.load();
  if (!create && fd != kDirNotOpen) return Visible(fd);
  if (fd >= 0) {
    struct stat st;
    if (TEMP_FAILURE_RETRY(fstat(fd, &st)) == 0 && st.st_nlink != 0) return fd;
    // Removed directory (or a bad descriptor): open afresh below.
    g_dir_fd.store(kDirNotOpen);
    RetireLocked(s, fd);
  }
  const std::string path = DirectoryPathLocked(s);
  if (create && mkdir(path.c_str(), 0711) != 0 && errno != EEXIST) {
    PLOG(ERROR) << "Failed to create cache directory: " << path;
    g_dir_fd.store(kDirFailed);
    return -1;
  }
  int opened = TEMP_FAILURE_RETRY(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (opened < 0) {
    // Running out of descriptors or memory passes; anything else is
    // remembered until a request with `create`.
    if (errno != ENOMEM && errno != ENFILE && errno != EMFILE) g_dir_fd.store(kDirFailed);
    return -1;
  }
  opened = ReuseRetiredLocked(s, opened);
  g_dir_fd.store(opened, std::memory_order_release);
  return opened;
}

bool BndCache::IsDisabled() {
  if (g_enabled.load(std::memory_order_relaxed) != 1) return true;
  // The serial is read before the properties: a write in between changes
  // the serial again and the next call reads afresh.
  const uint64_t serial = __system_property_area_serial();
  const uint64_t cached = g_disable_cache.load(std::memory_order_acquire);
  if ((cached >> 1) == serial) return (cached & 1) != 0;
  const bool disabled = korvane::base::GetBoolProperty("persist.sys.bnd_cache.disable", false) ||
                        korvane::base::GetBoolProperty("persist.debug.bnd_cache.disable", false) ||
                        korvane::base::GetBoolProperty("debug.bnd_cache.disable", false);
  g_disable_cache.store((serial << 1) | (disabled ? 1 : 0), std::memory_order_release);
  return disabled;
}

void BndCache::SetEnabled(bool enabled) { g_enabled.store(enabled ? 1 : 0); }

}  // namespace korvane::bndcache
