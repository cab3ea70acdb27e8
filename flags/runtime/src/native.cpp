/*
 * Keeps one cached answer per read-write flag and fills it from mapped storage. init_storage()
 * picks the directory, finds the package's start index and maps the value file; it only ever
 * clears storage_ok_ and fingerprint_ok_. read_storage() needs both still set before it touches
 * the mapping, so init_storage() has to come first.
 */
#include "flagstore_codegen/native.h"

#include <sys/system_properties.h>

#include "flagstore/storage_read_api.h"
#include "log/log.h"

namespace flagstore_codegen {
namespace {

constexpr char kTag[] = "flagstore_native_codegen";

#define FLAG_LOG_ERROR(...) __korvane_log_print(KORVANE_LOG_ERROR, kTag, __VA_ARGS__)

// An unset property has length 0 and counts as not debuggable.
bool Debuggable() {
  char value[PROP_VALUE_MAX] = {};
  return __system_property_get("ro.debuggable", value) > 0 && std::string(value) == "1";
}

}  // namespace

NativeFlagStorage::NativeFlagStorage(size_t read_write_flags) : cache_(read_write_flags) {
  // -1 means not read yet, distinct from the 0 and 1 that read_storage() stores. Relaxed order is
  // enough, as a slot publishes nothing but its own value.
  for (std::atomic<int8_t>& slot : cache_) slot.store(-1, std::memory_order_relaxed);
}

NativeFlagStorage::~NativeFlagStorage() = default;

void NativeFlagStorage::init_storage(const NativePackage& package, const std::string& requested) {
  namespace fs = flagstore_storage;
  std::string dir = requested.empty() ? kDefaultStorageDir : requested;
  // A refused directory is replaced, not treated as a failure: loading goes on from the default
  // one.
  if (dir != kDefaultStorageDir && !Debuggable()) {
    FLAG_LOG_ERROR("error: custom storage directory '%s' is only allowed on debuggable builds",
                   dir.c_str());
    dir = kDefaultStorageDir;
  }

  auto package_map = fs::private_internal_api::get_mapped_file_impl(
      dir, package.container, fs::StorageFileType::package_map);
  if (!package_map.ok()) {
    FLAG_LOG_ERROR("error: failed to get package map file: %s", package_map.error().c_str());
    storage_ok_ = false;
    return;
  }

  auto context = fs::get_package_read_context(**package_map, package.name);
  if (!context.ok()) {
    FLAG_LOG_ERROR("error: failed to get package read context: %s", context.error().c_str());
    storage_ok_ = false;
  } else if (!context->package_exists) {
    // A package absent from the map is not logged; its flags just answer their defaults.
    storage_ok_ = false;
  } else {
    // storage_ok_ stays set on a mismatch; fingerprint_ok_ alone then stops the reads.
    if (context->fingerprint != package.fingerprint) {
      FLAG_LOG_ERROR("Fingerprint mismatch for package %s.", package.name);
      fingerprint_ok_ = false;
    }
    boolean_start_index_ = context->boolean_start_index;
  }

  auto value_file = fs::private_internal_api::get_mapped_file_impl(
      dir, package.container, fs::StorageFileType::flag_val);
  if (value_file.ok()) {
    // Moved into the member because read_storage() reads through this mapping long after this
    // function returns.
    value_file_ = std::move(*value_file);
  } else {
    FLAG_LOG_ERROR("error: failed to get flag value file: %s", value_file.error().c_str());
    storage_ok_ = false;
  }
  // The package map is released here, on leaving scope.
}

// The default is cached too, so a failed read is not tried again. Threads racing on one slot may
// each read storage, but they store the same answer.
bool NativeFlagStorage::read_storage(size_t slot, uint32_t offset, bool default_value) {
  bool value = default_value;
  if (storage_ok_ && fingerprint_ok_) {
    // A start index near the top of the 32-bit range must not wrap round to
    // another package's booleans: such a flag answers its default.
    const uint64_t index = uint64_t{boolean_start_index_} + offset;
    // Start 4294967295 with offset 1 gives 4294967296, which a 32-bit sum would turn into index 0.
    if (index > UINT32_MAX) {
      FLAG_LOG_ERROR("error: failed to read flag value: %s",
                     ("flag index " + std::to_string(boolean_start_index_) + " + " +
                      std::to_string(offset) + " does not fit in 32 bits")
                         .c_str());
    } else {
      auto read = flagstore_storage::get_boolean_flag_value(*value_file_,
                                                            static_cast<uint32_t>(index));
      if (read.ok()) {
        value = *read;
      } else {
        FLAG_LOG_ERROR("error: failed to read flag value: %s", read.error().c_str());
      }
    }
  }
  cache_[slot].store(value ? 1 : 0, std::memory_order_relaxed);
  return value;
}

}  // namespace flagstore_codegen
