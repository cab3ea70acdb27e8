// Arbitrary bytes as a package map and as a flag value file: mapping,
// lookups and reads must refuse or answer, never read outside the file.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "flagstore/storage_file.h"
#include "flagstore/storage_writer.h"

using namespace flagstore_storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::StorageDir* dir = new testing::StorageDir();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (StorageFileType type : {StorageFileType::package_map, StorageFileType::flag_val}) {
    if (!testing::WriteStorageFile(dir->path(), "system", type, bytes)) continue;
    std::unique_ptr<file::Mapping> m;
    std::string error;
    if (!file::Map(dir->path(), "system", type, &m, &error)) continue;
    PackageReadContext context;
    file::FindPackage(*m, "korvane.content.res", &context, &error);
    file::FindPackage(*m, std::string_view(), &context, &error);
    bool value;
    for (uint32_t index : {0u, 1u, 7u, 0xFFFFFFFFu}) file::ReadBoolean(*m, index, &value, &error);
  }
  return 0;
}
