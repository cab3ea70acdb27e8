// The runtime of the native flag accessors: the storage state of a generated
// `flag_provider` with read-write flags, read once at construction, and the
// cached read of one read-write flag.
//
// A cache slot holds -1 until its flag has answered, then 0 or 1 for good:
// a read after the first is one relaxed byte load, with no shared write.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace flagstore_storage {
class MappedStorageFile;
}  // namespace flagstore_storage

namespace flagstore_codegen {

// The compile-time facts of a package, from its declarations.
struct NativePackage {
  const char* name;
  const char* container;
  uint64_t fingerprint;
};

inline constexpr char kDefaultStorageDir[] = "/metadata/flagstore";

class NativeFlagStorage {
 public:
  // Every slot unread, start index 0, storage and fingerprint usable; nothing
  // is mapped until init_storage().
  explicit NativeFlagStorage(size_t read_write_flags);
  ~NativeFlagStorage();
  NativeFlagStorage(const NativeFlagStorage&) = delete;
  NativeFlagStorage& operator=(const NativeFlagStorage&) = delete;

  // Maps the package map, finds the package, maps the value file and
  // releases the package map. A directory other than the default is used
  // only on debuggable builds.
  void init_storage(const NativePackage& package, const std::string& dir);

  // The flag in cache slot `slot`, at `offset` among the package's booleans.
  bool read(size_t slot, uint32_t offset, bool default_value) {
    const int8_t cached = cache_[slot].load(std::memory_order_relaxed);
    if (cached >= 0) return cached != 0;
    return read_storage(slot, offset, default_value);
  }

 private:
  bool read_storage(size_t slot, uint32_t offset, bool default_value);

  std::unique_ptr<flagstore_storage::MappedStorageFile> value_file_;
  std::vector<std::atomic<int8_t>> cache_;
  uint32_t boolean_start_index_ = 0;
  bool storage_ok_ = true;
  bool fingerprint_ok_ = true;
};

}  // namespace flagstore_codegen
