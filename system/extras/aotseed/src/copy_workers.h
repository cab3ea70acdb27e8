// The pool behind aotseed::run, with the numbers tests need to see.
#pragma once

#include <vector>

#include "aotseed/aotseed.h"

namespace aotseed {

// The number of processors this process may run on, or 4 when unknown.
unsigned AvailableProcessors();

// min(max(pairs, 1), 32): one thread per pair up to a fixed ceiling.
unsigned WorkerCount(size_t pairs);

struct PoolStats {
  unsigned threads = 0;     // worker threads that ran (the calling thread counts when none could start)
  unsigned peak_permits = 0;  // most copies or renames under way at one moment
};

// aotseed::run with `permits` copies or renames at once.
PoolStats RunCopyWorkers(const std::vector<CopyPair>& pairs, unsigned permits);

}  // namespace aotseed
