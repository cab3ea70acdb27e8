// The flag storage reader for C++ callers: map a storage file of a
// container, find a package's read context, read one boolean. Every call
// answers a Result: the value, or an error message.
//
//   auto map = flagstore_storage::private_internal_api::get_mapped_file_impl(
//       "/metadata/flagstore", "system", flagstore_storage::StorageFileType::package_map);
//   if (!map.ok()) log(map.error());
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "flagstore/storage_file.h"

namespace flagstore_storage {

// A value or an error message.
template <typename T>
class Result {
 public:
  static Result Ok(T value) { return Result(std::move(value), std::string()); }
  static Result Error(std::string message) { return Result(std::nullopt, std::move(message)); }

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::optional<T> value, std::string error)
      : value_(std::move(value)), error_(std::move(error)) {}

  std::optional<T> value_;
  std::string error_;
};

// A mapped storage file, read-only; unmapped when destroyed.
class MappedStorageFile {
 public:
  virtual ~MappedStorageFile();
  virtual const file::Mapping& mapping() const = 0;
  StorageFileType type() const { return mapping().type(); }
};

namespace private_internal_api {

Result<std::unique_ptr<MappedStorageFile>> get_mapped_file_impl(const std::string& storage_dir,
                                                                const std::string& container,
                                                                StorageFileType file_type);

}  // namespace private_internal_api

// The context of `package` in a mapped package map; package_exists is false
// when the map has no entry for it.
Result<PackageReadContext> get_package_read_context(const MappedStorageFile& package_map,
                                                    const std::string& package);

// The boolean at `index` of a mapped flag value file.
Result<bool> get_boolean_flag_value(const MappedStorageFile& flag_val, uint32_t index);

}  // namespace flagstore_storage
