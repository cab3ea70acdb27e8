// Writes flag storage directories for tests and demos: well-formed files from
// a description, and the raw bytes to spoil them from.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "flagstore/storage_file.h"

namespace flagstore_storage::testing {

struct PackageEntry {
  std::string name;
  uint32_t boolean_start_index = 0;
  uint64_t fingerprint = 0;
};

// The bytes of a package map and of a flag value file. `values` holds one
// byte per boolean (0 or 1; anything else makes a corrupt value).
std::string PackageMapBytes(const std::vector<PackageEntry>& packages);
std::string FlagValueBytes(const std::vector<uint8_t>& values);

// Replaces `<dir>/<file name of type>` with `bytes` atomically (a temporary
// file renamed into place, so a reader's existing mapping keeps the old
// contents). False on any failure.
bool WriteStorageFile(const std::string& dir, const std::string& container, StorageFileType type,
                      const std::string& bytes);

// A private storage directory below $TMPDIR (or /tmp), removed with its files
// on destruction.
class StorageDir {
 public:
  StorageDir();
  ~StorageDir();
  StorageDir(const StorageDir&) = delete;
  StorageDir& operator=(const StorageDir&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

  bool WritePackageMap(const std::string& container, const std::vector<PackageEntry>& packages) {
    return WriteStorageFile(path_, container, StorageFileType::package_map,
                            PackageMapBytes(packages));
  }
  bool WriteValues(const std::string& container, const std::vector<uint8_t>& values) {
    return WriteStorageFile(path_, container, StorageFileType::flag_val, FlagValueBytes(values));
  }
  bool WriteRaw(const std::string& container, StorageFileType type, const std::string& bytes) {
    return WriteStorageFile(path_, container, type, bytes);
  }

 private:
  std::string path_;
};

}  // namespace flagstore_storage::testing
