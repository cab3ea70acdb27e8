/*
 * Maps storage files and reads package contexts and booleans from them, with a Result for each
 * answer. The mapping is hidden behind the abstract MappedStorageFile: get_mapped_file_impl hands
 * the caller an owning MappedFile, and the two readers reach the mapping through its virtual
 * accessor. A failure carries the message that the storage file code left in a local string.
 */
#include "flagstore/storage_read_api.h"

namespace flagstore_storage {
namespace {

class MappedFile final : public MappedStorageFile {
 public:
  explicit MappedFile(std::unique_ptr<file::Mapping> mapping) : mapping_(std::move(mapping)) {}
  // Needs no null test, because a MappedFile is built only after file::Map has succeeded.
  const file::Mapping& mapping() const override { return *mapping_; }

 private:
  std::unique_ptr<file::Mapping> mapping_;
};

}  // namespace

MappedStorageFile::~MappedStorageFile() = default;

namespace private_internal_api {

Result<std::unique_ptr<MappedStorageFile>> get_mapped_file_impl(const std::string& storage_dir,
                                                                const std::string& container,
                                                                StorageFileType file_type) {
  using R = Result<std::unique_ptr<MappedStorageFile>>;
  std::unique_ptr<file::Mapping> mapping;
  std::string error;
  if (!file::Map(storage_dir, container, file_type, &mapping, &error)) return R::Error(error);
  return R::Ok(std::make_unique<MappedFile>(std::move(mapping)));
}

}  // namespace private_internal_api

Result<PackageReadContext> get_package_read_context(const MappedStorageFile& package_map,
                                                    const std::string& package) {
  PackageReadContext context;
  std::string error;
  // Only kError becomes an error. An absent package goes on to Ok, so callers must check
  // package_exists before using the other fields.
  if (file::FindPackage(package_map.mapping(), package, &context, &error) == file::Lookup::kError) {
    return Result<PackageReadContext>::Error(error);
  }
  return Result<PackageReadContext>::Ok(context);
}

Result<bool> get_boolean_flag_value(const MappedStorageFile& flag_val, uint32_t index) {
  bool value = false;
  std::string error;
  if (!file::ReadBoolean(flag_val.mapping(), index, &value, &error)) {
    return Result<bool>::Error(error);
  }
  return Result<bool>::Ok(value);
}

}  // namespace flagstore_storage
