// The flag storage reader's face for the lazily initialised flag accessors:
// map a storage file, find a package (an error, no entry, or its context),
// read one boolean. Failures are FlagstoreStorageError values with a text
// form for log lines.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "flagstore/storage_file.h"

namespace flagstore_storage_read_api {

using flagstore_storage::PackageReadContext;
using flagstore_storage::StorageFileType;

class FlagstoreStorageError {
 public:
  enum class Kind { kMapFailed, kInvalidStorageFile, kReadFailed };

  FlagstoreStorageError(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // "<kind>(<message>)", as error lines print it.
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
};

// A value or a FlagstoreStorageError.
template <typename T>
using StorageResult = std::variant<T, FlagstoreStorageError>;

using Mapping = std::unique_ptr<flagstore_storage::file::Mapping>;

StorageResult<Mapping> get_mapped_file(std::string_view storage_dir, std::string_view container,
                                       StorageFileType file_type);

// No context (nullopt) when the package map has no entry for `package`.
StorageResult<std::optional<PackageReadContext>> get_package_read_context(
    const flagstore_storage::file::Mapping& package_map, std::string_view package);

StorageResult<bool> get_boolean_flag_value(const flagstore_storage::file::Mapping& flag_val,
                                           uint32_t index);

}  // namespace flagstore_storage_read_api
