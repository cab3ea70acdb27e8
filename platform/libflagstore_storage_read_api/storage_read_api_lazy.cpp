/*
 * Wraps three storage file calls so that each answers with one variant instead of a status and
 * out-parameters. The wrappers pass in a local string for the error text and, on failure, move it
 * into a FlagstoreStorageError whose kind tells which step failed: mapping, package lookup or
 * boolean read. The caller owns the mapping that the first call returns and passes it by reference
 * to the other two.
 */
#include "flagstore/storage_read_api_lazy.h"

namespace flagstore_storage_read_api {

namespace file = flagstore_storage::file;

std::string FlagstoreStorageError::to_string() const {
  const char* kind = "ReadFailed";
  switch (kind_) {
    case Kind::kMapFailed: kind = "MapFailed"; break;
    case Kind::kInvalidStorageFile: kind = "InvalidStorageFile"; break;
    case Kind::kReadFailed: kind = "ReadFailed"; break;
  }
  return std::string(kind) + "(" + message_ + ")";
}

StorageResult<Mapping> get_mapped_file(std::string_view storage_dir, std::string_view container,
                                       StorageFileType file_type) {
  Mapping mapping;
  std::string error;
  if (!file::Map(storage_dir, container, file_type, &mapping, &error)) {
    return FlagstoreStorageError(FlagstoreStorageError::Kind::kMapFailed, std::move(error));
  }
  return mapping;
}

StorageResult<std::optional<PackageReadContext>> get_package_read_context(
    const file::Mapping& package_map, std::string_view package) {
  PackageReadContext context;
  std::string error;
  switch (file::FindPackage(package_map, package, &context, &error)) {
    case file::Lookup::kFound: return std::optional<PackageReadContext>(context);
    // An empty optional is a successful answer: the map could be read but has no such package.
    case file::Lookup::kAbsent: return std::optional<PackageReadContext>();
    // Leaves the switch for the error return below, the one path that uses `error`.
    case file::Lookup::kError: break;
  }
  return FlagstoreStorageError(FlagstoreStorageError::Kind::kInvalidStorageFile, std::move(error));
}

StorageResult<bool> get_boolean_flag_value(const file::Mapping& flag_val, uint32_t index) {
  bool value = false;
  std::string error;
  if (!file::ReadBoolean(flag_val, index, &value, &error)) {
    return FlagstoreStorageError(FlagstoreStorageError::Kind::kReadFailed, std::move(error));
  }
  return value;
}

}  // namespace flagstore_storage_read_api
