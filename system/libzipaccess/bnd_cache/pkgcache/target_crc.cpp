#include "bnd_cache/target_crc.h"

#include <string>

#include "fnv.h"
#include "korvane-base/properties.h"
#include "target_crc_internal.h"

namespace korvane::bndcache {
namespace {

constexpr char kFallbackProperty[] = "ro.build.date.utc";
// 2020-01-01 00:00:00 UTC. Files this old or older (often fixed timestamps
// on read-only partitions) also depend on their partition's build date.
constexpr int64_t kOldFileCutoff = 1577836800;

// The SplitMix64 finaliser.
constexpr uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr uint64_t Combine(uint64_t h, uint64_t v) {
  return h ^ (Mix(v) + 0x9E3779B97F4A7C15ULL + (h << 12) + (h >> 4));
}

// Fields are taken as signed 64-bit values, so that the 32-bit layout's
// narrower fields sign-extend the same way everywhere.
template <typename T>
constexpr uint64_t Field(T v) {
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

struct BuildDateSource {
  const char* property;
  std::atomic<uint64_t>* cache;
};

// The first row whose mount point lives on the package's device, or the
// fallback. Rows after the match are not looked up.
BuildDateSource BuildDateSourceFor(const struct stat& st, PartitionTable& table) {
  const uint64_t dev = static_cast<uint64_t>(st.st_dev);
  for (PartitionRow& row : table.rows) {
    uint64_t row_dev = row.device.load(std::memory_order_relaxed);
    if (row_dev == 0) {
      struct stat mount;
      row_dev = stat(row.mount_point, &mount) == 0 ? static_cast<uint64_t>(mount.st_dev)
                                                   : kNoDevice;
      row.device.store(row_dev, std::memory_order_relaxed);
    }
    if (row_dev != kNoDevice && row_dev == dev) return {row.property, &row.build_date};
  }
  return {kFallbackProperty, table.fallback_build_date};
}

}  // namespace

PartitionTable& DefaultPartitionTable() {
  static PartitionRow rows[] = {
      {"/system", "ro.system.build.date.utc"},
      {"/vendor", "ro.vendor.build.date.utc"},
      {"/product", "ro.product.build.date.utc"},
      {"/system_ext", "ro.system_ext.build.date.utc"},
      {"/odm", "ro.odm.build.date.utc"},
      {"/oem", "ro.oem.build.date.utc"},
  };
  static std::atomic<uint64_t> fallback{0};
  static PartitionTable table{rows, &fallback};
  return table;
}

uint64_t ResolvePropertyHash(const char* property, std::atomic<uint64_t>& cache) {
  uint64_t value = cache.load(std::memory_order_relaxed);
  if (value != 0) return value;
  std::string text = korvane::base::GetProperty(property, "");
  if (text.empty() && std::string_view(property) != kFallbackProperty) {
    text = korvane::base::GetProperty(kFallbackProperty, "");
  }
  if (text.empty()) {
    value = kNoBuildDate;
  } else {
    value = Fnv1a64(text);
    if (value < 2) value = 2;  // 0 and 1 are taken as markers
  }
  cache.store(value, std::memory_order_relaxed);
  return value;
}

uint64_t GenerateTargetCrcWith(const struct stat& st, PartitionTable& table) {
  uint64_t h = kFnvOffsetBasis;
  h = Combine(h, static_cast<uint64_t>(st.st_ino));
  h = Combine(h, Field(st.st_size));
  h = Combine(h, Field(st.st_mtim.tv_sec));
  h = Combine(h, Field(st.st_ctim.tv_sec));
  h = Combine(h, Field(st.st_mtim.tv_nsec));
  h = Combine(h, Field(st.st_ctim.tv_nsec));
  if (static_cast<int64_t>(st.st_mtim.tv_sec) <= kOldFileCutoff) {
    BuildDateSource source = BuildDateSourceFor(st, table);
    uint64_t build_date = ResolvePropertyHash(source.property, *source.cache);
    if (build_date != kNoBuildDate) h = Combine(h, build_date);
  }
  return h;
}

uint64_t GenerateTargetCrc(const struct stat& st) {
  return GenerateTargetCrcWith(st, DefaultPartitionTable());
}

}  // namespace korvane::bndcache
