#include "bnd_cache/cache_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "bnd_cache/cache_writer.h"
#include "bnd_cache/context_types.h"
#include "bnd_cache/maintenance.h"
#include "korvane-base/logging.h"
#include "korvane-base/macros.h"
#include "writer_internal.h"

// The one tag of the archive slot, shared with the handlers' libraries.
template struct korvane::bndcache::ChunkOperationContext::TypeTag<korvane::bndcache::ZipArchivePtr>;

namespace korvane::bndcache {
namespace {

using korvane::base::borrowed_fd;
using korvane::base::unique_fd;

constexpr size_t kMaxWorkers = 8;
constexpr std::string_view kCacheSuffix = ".cache";
constexpr std::string_view kTempSuffix = ".tmp";

// Calls `fn(dirFd, name)` for every entry of the cache directory that is
// not a directory; returns how many calls returned true, or the listing's
// status when the directory cannot be listed.
template <typename Fn>
int ForEachCacheDirFile(borrowed_fd cacheDir, Fn&& fn) {
  CacheDirStream stream = OpenCacheDirStream(cacheDir);
  if (!stream.ok()) return stream.status();
  int count = 0;
  while (const struct dirent* entry = readdir(stream.get())) {
    if (entry->d_type == DT_DIR) continue;
    if (fn(dirfd(stream.get()), std::string_view(entry->d_name))) ++count;
  }
  return count;
}

// Whether every chunk of `cache` is one the registered handlers accept.
bool ChunksCurrent(const BndCache& cache, const ChunkOperationContext& context) {
  for (const ChunkHeader& d : cache.Chunks()) {
    if (d.type >= kChunkSlots) return false;
    const ChunkHandler* handler = GetChunkHandler(static_cast<ChunkType>(d.type));
    if (handler == nullptr) continue;
    if (d.version != handler->GetExpectedVersion() || !handler->IsChunkUpToDate(cache, context)) {
      return false;
    }
  }
  return true;
}

struct Batch {
  std::span<const std::string> packages;
  std::vector<size_t> order;  // indices of the packages to write, one per cache name
  const ChunkOperationContext* context;
  borrowed_fd cache_dir{-1};
  std::atomic<size_t> next{0};
  std::vector<std::vector<std::string>> results;  // one per worker, when wanted
};

void RunWorker(Batch* batch, size_t worker) {
  ChunkOperationContext own(batch->context);
  std::vector<std::string>* results = batch->results.empty() ? nullptr : &batch->results[worker];
  std::string name;
  for (;;) {
    const size_t i = batch->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= batch->order.size()) break;
    const std::string& path = batch->packages[batch->order[i]];
    if (WriteCacheForBnd(path.c_str(), &own, results != nullptr ? &name : nullptr,
                         batch->cache_dir) == 0 &&
        results != nullptr) {
      results->push_back(std::move(name));
    }
  }
}

struct WorkerStart {
  Batch* batch;
  size_t worker;
};

void* WorkerMain(void* arg) {
  const WorkerStart* start = static_cast<const WorkerStart*>(arg);
  RunWorker(start->batch, start->worker);
  return nullptr;
}

}  // namespace

size_t BatchWorkerCount(size_t packages, unsigned hardware) {
  return std::min({static_cast<size_t>(std::max(hardware, 1u)), kMaxWorkers,
                   std::max<size_t>(packages, 1)});
}

int WriteCacheForBnd(const char* bndPath, ChunkOperationContext* context, std::string* name,
                     borrowed_fd cacheDir) {
  if (bndPath == nullptr || bndPath[0] == '\0') return -EINVAL;
  const std::string_view path(bndPath);
  if (BndCache::IsDisabled() || path.starts_with(kModulePrefix)) return -EOPNOTSUPP;
  if (IsPartiallyLoadedLazyFsBnd(bndPath)) {
    LOG(WARNING) << "Skipping cache generation for partially loaded LazyFS BND: " << path;
    return -EAGAIN;
  }
  struct stat st;
  if (stat(bndPath, &st) != 0) {
    PLOG(ERROR) << "Failed to stat BND: " << path;
    return errno != 0 ? -errno : -EIO;
  }
  BndCacheWriter writer(std::string(path), BndCache::CacheNameForBndPath(path), st, cacheDir);
  if (writer.CacheUpToDate()) {
    if (name != nullptr) *name = writer.cache_name();
    return 0;
  }

  ChunkOperationContext fresh;
  ChunkOperationContext& ctx = context != nullptr ? *context : fresh;
  int last_failure = 0;
  for (unsigned slot = 0; slot < kChunkSlots; ++slot) {
    const ChunkHandler* handler = GetChunkHandler(static_cast<ChunkType>(slot));
    if (handler == nullptr) continue;
    const int rc = handler->WriteChunk(writer, ctx);
    if (rc != 0) {
      LOG(ERROR) << "BndCache: Chunk writer failed for type " << slot << " with error " << rc;
      last_failure = rc;
    }
  }
  ctx.Remove<ZipArchivePtr>();

  // The package's pages were only needed to build the chunks.
  if (unique_fd fd(TEMP_FAILURE_RETRY(open(bndPath, O_RDONLY | O_CLOEXEC))); fd.ok()) {
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }

  if (writer.ChunkCount() == 0) return last_failure != 0 ? last_failure : -EINVAL;
  const int rc = writer.Write();
  if (rc == 0 && name != nullptr) *name = writer.cache_name();
  return rc;
}

void WriteCachesForBnds(std::span<const std::string> packages,
                        const ChunkOperationContext* context, std::vector<std::string>* out,
                        borrowed_fd cacheDir) {
  if (packages.empty() || BndCache::IsDisabled()) return;

  // Two writes of one cache name would race on its one temporary file:
  // each name is written once, by the first package that maps to it.
  Batch batch;
  batch.packages = packages;
  batch.context = context;
  batch.cache_dir = cacheDir;
  {
    std::unordered_set<std::string> names;
    names.reserve(packages.size());
    batch.order.reserve(packages.size());
    for (size_t i = 0; i < packages.size(); ++i) {
      if (names.insert(BndCache::CacheNameForBndPath(packages[i])).second) batch.order.push_back(i);
    }
  }

  const size_t workers = BatchWorkerCount(batch.order.size(), std::thread::hardware_concurrency());
  if (out != nullptr) batch.results.resize(workers);
  std::vector<WorkerStart> starts(workers);
  std::vector<pthread_t> threads;
  threads.reserve(workers);
  for (size_t w = 1; w < workers; ++w) {
    starts[w] = {&batch, w};
    pthread_t thread;
    // A thread that cannot start leaves its share to the others: the work
    // counter hands every index to whoever asks next.
    if (pthread_create(&thread, nullptr, WorkerMain, &starts[w]) == 0) threads.push_back(thread);
  }
  RunWorker(&batch, 0);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);

  if (out != nullptr) {
    size_t total = out->size();
    for (const auto& r : batch.results) total += r.size();
    out->reserve(total);
    for (auto& r : batch.results) std::move(r.begin(), r.end(), std::back_inserter(*out));
    std::sort(out->begin(), out->end());
  }
}

int RemoveStaleCaches(const ChunkOperationContext* context, borrowed_fd cacheDir) {
  const bool disabled = BndCache::IsDisabled();
  ChunkOperationContext fresh;
  const ChunkOperationContext& ctx = context != nullptr ? *context : fresh;
  return ForEachCacheDirFile(cacheDir, [&](int dir, std::string_view name) {
    if (name.size() < kTempSuffix.size()) return false;
    const std::string file(name);
    if (name.ends_with(kTempSuffix)) {
      unlinkat(dir, file.c_str(), 0);
      return false;
    }
    if (name.size() < kCacheSuffix.size() || !name.ends_with(kCacheSuffix)) return false;
    bool stale = disabled;
    if (!stale) {
      OpenResult cache = BndCache::OpenFromCachePath(file.c_str(), dir);
      if (!cache.ok()) {
        // Only a cache that is itself invalid goes; one that could not be
        // opened for want of memory or descriptors may be fine.
        stale = cache.error() == EINVAL;
      } else {
        stale = cache->File() == nullptr || !ChunksCurrent(cache.value(), ctx);
      }
    }
    return stale && unlinkat(dir, file.c_str(), 0) == 0;
  });
}

int RemoveOrphanedCaches(std::span<const std::string> keep, borrowed_fd cacheDir) {
  // Searched by bisection: a copy is sorted, so a list in any order keeps
  // exactly the caches it names.
  std::vector<std::string_view> sorted(keep.begin(), keep.end());
  std::sort(sorted.begin(), sorted.end());
  return ForEachCacheDirFile(cacheDir, [&](int dir, std::string_view name) {
    if (name == "." || name == "..") return false;
    const bool temp = name.size() >= kTempSuffix.size() && name.ends_with(kTempSuffix);
    if (!temp && std::binary_search(sorted.begin(), sorted.end(), name)) return false;
    return unlinkat(dir, std::string(name).c_str(), 0) == 0;
  });
}

}  // namespace korvane::bndcache
