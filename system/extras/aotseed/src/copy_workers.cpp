// The parallel copy: a pool of threads claims pairs from a shared counter;
// a semaphore bounds how many of them copy or rename at one moment.
#include "copy_workers.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <unordered_map>

#include "copy_contents.h"
#include "korvane-base/macros.h"
#include "korvane-base/unique_fd.h"
#include "korvane-logging/logging.h"
#include "paths.h"
#include "permits.h"

namespace aotseed {
namespace {

using korvane::base::unique_fd;

constexpr unsigned kMaxWorkers = 32;
constexpr unsigned kFallbackProcessors = 4;

struct Pool {
  std::vector<const CopyPair*> pairs;  // read-only while the workers run
  std::atomic<size_t> next{0};
  Semaphore* permits;
};

// Copies `source` into a fresh `temporary`. Returns the temporary file's
// descriptor, or nothing with the temporary file removed.
unique_fd CopyToTemporary(const std::string& source, const std::string& temporary) {
  unique_fd in(TEMP_FAILURE_RETRY(open(source.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!in.ok()) return {};
  struct stat st;
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const mode_t mode = st.st_mode & 0777 & ~kUmask;

  // A temporary file left from an earlier run is never opened: it may be a
  // link planted to redirect the write, or carry another owner or mode.
  // Remove it and create ours exclusively. Should the removal fail, the
  // exclusive create fails too and the pair is skipped.
  (void)unlink(temporary.c_str());
  unique_fd out(TEMP_FAILURE_RETRY(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)));
  if (!out.ok()) return {};
  if (fchmod(out.get(), mode) != 0 ||
      !CopyContents(in.get(), out.get(), static_cast<uint64_t>(st.st_size))) {
    out.reset();
    (void)unlink(temporary.c_str());
    return {};
  }
  return out;
}

void CopyOne(const CopyPair& pair, Semaphore& permits) {
  const std::string temporary = pair.destination + ".tmp";
  const Shown source{pair.source}, destination{pair.destination}, temp{temporary};

  unique_fd out;
  {
    Permit permit(permits);
    out = CopyToTemporary(pair.source, temporary);
    if (!out.ok()) {
      KLOG_WARN(kLogTarget, "Unable to copy file {} to {}!", source, temp);
      return;
    }
    KLOG_INFO(kLogTarget, "Copied file from {} to {}", source, temp);
  }
  (void)fsync(out.get());  // best effort, like the second one below

  {
    Permit permit(permits);
    if (rename(temporary.c_str(), pair.destination.c_str()) != 0) {
      KLOG_WARN(kLogTarget, "Unable to rename temporary file from {} to {}", temp, destination);
      out.reset();
      if (unlink(temporary.c_str()) != 0) {
        KLOG_WARN(kLogTarget, "Unable to remove temporary file {}", temp);
      }
      return;
    }
  }
  (void)fsync(out.get());  // the descriptor now names the destination
  out.reset();
  Permit permit(permits);
  KLOG_INFO(kLogTarget, "Renamed temporary file from {} to {}", temp, destination);
}

void copy_worker(Pool& pool) {
  while (true) {
    const size_t i = pool.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= pool.pairs.size()) return;
    CopyOne(*pool.pairs[i], *pool.permits);
  }
}

void* WorkerMain(void* pool) {
  copy_worker(*static_cast<Pool*>(pool));
  return nullptr;
}

// Two sources may flatten to one cache name ("a/b" and "a@b" both give
// "a@b"). Copying both would race on one temporary file and leave either
// winner; the first in list order keeps the name.
std::vector<const CopyPair*> WithoutDuplicateDestinations(const std::vector<CopyPair>& pairs) {
  std::vector<const CopyPair*> kept;
  kept.reserve(pairs.size());
  std::unordered_map<std::string_view, const CopyPair*> owners;
  owners.reserve(pairs.size());
  for (const CopyPair& pair : pairs) {
    auto [it, inserted] = owners.emplace(pair.destination, &pair);
    if (!inserted) {
      KLOG_WARN(kLogTarget, "Not copying {}: {} already has {} as its source", Shown{pair.source},
                Shown{pair.destination}, Shown{it->second->source});
      continue;
    }
    kept.push_back(&pair);
  }
  return kept;
}

}  // namespace

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : kFallbackProcessors;
}

unsigned WorkerCount(size_t pairs) {
  return static_cast<unsigned>(std::min<size_t>(std::max<size_t>(pairs, 1), kMaxWorkers));
}

PoolStats RunCopyWorkers(const std::vector<CopyPair>& pairs, unsigned permits) {
  Semaphore semaphore(std::max(permits, 1u));
  Pool pool;
  pool.pairs = WithoutDuplicateDestinations(pairs);
  pool.permits = &semaphore;

  const unsigned wanted = WorkerCount(pool.pairs.size());
  std::vector<pthread_t> threads;
  threads.reserve(wanted);
  for (unsigned k = 0; k < wanted; ++k) {
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, &WorkerMain, &pool);
    if (error != 0) {
      // Fewer workers only make the copy slower; the ones running take
      // every pair.
      KLOG_WARN(kLogTarget, "Unable to start copy worker: {}", strerror(error));
      break;
    }
    threads.push_back(thread);
  }
  PoolStats stats;
  stats.threads = static_cast<unsigned>(threads.size());
  if (threads.empty()) {
    copy_worker(pool);
    stats.threads = 1;
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  stats.peak_permits = semaphore.peak_held();
  return stats;
}

void run(const std::vector<CopyPair>& pairs) { RunCopyWorkers(pairs, AvailableProcessors()); }

}  // namespace aotseed
