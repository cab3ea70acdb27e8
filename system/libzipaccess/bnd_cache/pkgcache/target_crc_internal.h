// The partition build-date table behind GenerateTargetCrc, open to tests so
// that they can point the rows at mount points of their own.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <span>

namespace korvane::bndcache {

// A device number that could not be looked up; never matches.
inline constexpr uint64_t kNoDevice = ~uint64_t{0};
// A resolved build date with nothing to mix in.
inline constexpr uint64_t kNoBuildDate = 1;

struct PartitionRow {
  const char* mount_point;
  const char* property;
  std::atomic<uint64_t> device{0};      // 0: not looked up yet
  std::atomic<uint64_t> build_date{0};  // 0: not resolved yet
};

struct PartitionTable {
  std::span<PartitionRow> rows;
  std::atomic<uint64_t>* fallback_build_date;  // for "ro.build.date.utc"
};

// The process-wide table ("/system", "/vendor", ... in their fixed order).
PartitionTable& DefaultPartitionTable();

uint64_t GenerateTargetCrcWith(const struct stat& st, PartitionTable& table);

// The build-date value of `property` (falling back to "ro.build.date.utc"
// when it is empty), filling `cache` on first use.
uint64_t ResolvePropertyHash(const char* property, std::atomic<uint64_t>& cache);

}  // namespace korvane::bndcache
