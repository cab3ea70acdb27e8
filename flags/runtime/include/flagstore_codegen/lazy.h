// The runtime of the lazily initialised flag accessors: the storage cells of
// a generated `FlagProvider` and the first computation of one read-write
// flag. Nothing is mapped until a flag is first asked for; the package map is
// looked up and the value file mapped once per provider, shared by its flags.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <variant>

#include "flagstore/storage_read_api_lazy.h"
#include "flagstore_codegen/once.h"

namespace flagstore_codegen {

// The compile-time facts of a package, from its declarations.
struct LazyPackage {
  const char* name;       // the package looked up in the package map
  const char* container;  // the storage container of its read-write flags
  const char* module;     // the target of the library's log records
  uint64_t fingerprint;
};

inline constexpr char kLazyDefaultStorageDir[] = "/metadata/flagstore";

class LazyFlagStorage {
 public:
  explicit LazyFlagStorage(std::string storage_dir) : storage_dir_(std::move(storage_dir)) {}
  LazyFlagStorage(LazyFlagStorage&&) noexcept = default;

  const std::string& storage_dir() const { return storage_dir_; }

  // The answer of the flag named `flag` at `offset`; every storage problem
  // answers `default_value`.
  bool compute(const LazyPackage& package, const char* flag, uint32_t offset,
               bool default_value) const;

 private:
  using Error = flagstore_storage_read_api::FlagstoreStorageError;
  using ValueFile = flagstore_storage_read_api::StorageResult<flagstore_storage_read_api::Mapping>;
  struct NoContext {};
  using Context = std::variant<Error, NoContext, flagstore_storage::PackageReadContext>;

  const Context& context(const LazyPackage& package) const;
  const ValueFile& value_file(const LazyPackage& package) const;

  std::string storage_dir_;
  OnceCell<ValueFile> value_file_;
  OnceCell<Context> context_;
};

}  // namespace flagstore_codegen
